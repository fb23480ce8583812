/*
 * Builds the loader script tag and splices it into HTML pages on their way to the browser.
 * escapeHTML guards the origin and route placed inside the tag's attribute values. isEditablePage
 * decides from media type, content coding, method and status whether a body may be rewritten.
 * insertLoader places the tag before the last closing body tag, or at the end of the page.
 * joinVary merges the received Vary values with one more name, and all of these functions are pure
 * over their arguments.
 */
#include "proxy/inject.hpp"

#include <algorithm>
#include <cctype>

namespace markwright::proxy {
namespace {

// Only ASCII letters are folded, independent of locale, so bytes of multi-byte UTF-8 characters
// pass unchanged.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

// Strips only spaces and tabs from both ends, not other white space.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string escapeHTML(std::string_view text) {
  std::string out;
  // The output is at least as long as the input, since each of the five characters grows to an
  // entity, e.g. a<b becomes a&lt;b.
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string loaderTag(const InjectionSource& source) {
  std::string tag = "<script src=\"";
  tag += escapeHTML(source.origin);
  tag += "/__markwright/client.js\" data-markwright-route=\"";
  tag += escapeHTML(source.route);
  tag += "\"></script>";
  return tag;
}

std::string joinVary(const std::vector<std::string>& values, std::string_view name) {
  std::string joined;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += values[i];
  }
  // The test is a case-folded substring search over the whole joined text rather than a token
  // comparison. With values {"Origin"} and name "Accept-Encoding" the result is "Origin,
  // Accept-Encoding", and with no values it is just the name.
  if (lowered(joined).find(lowered(name)) != std::string::npos) return joined;
  if (!joined.empty()) return joined + ", " + std::string(name);
  return std::string(name);
}

bool isEditablePage(std::string_view contentType, std::optional<std::string_view> contentEncoding,
                    bool headRequest, int status) {
  // The media type without parameters; a malformed parameter does not matter.
  const std::string type = lowered(trim(contentType.substr(0, contentType.find(';'))));
  if (type != "text/html" && type != "application/xhtml+xml") return false;
  // An empty Content-Encoding value counts as identity, while any other coding such as gzip leaves
  // the body as it stands.
  if (contentEncoding && !contentEncoding->empty() && *contentEncoding != "identity") return false;
  if (headRequest) return false;
  // Answers that may not carry a body stay as they are.
  if ((status >= 100 && status < 200) || status == 204 || status == 304) return false;
  return true;
}

std::optional<std::string> insertLoader(std::string_view page, std::string_view tag) {
  // A page that already refers to either script is left alone, so a second pass never adds a
  // duplicate tag.
  if (page.find("/__markwright/client.js") != std::string_view::npos ||
      page.find("/__markwright/frame.js") != std::string_view::npos) {
    return std::nullopt;
  }
  static constexpr std::string_view kClose = "</body>";
  std::size_t at = std::string_view::npos;
  if (page.size() >= kClose.size()) {
    // Scans backwards from the last index where the seven-byte "</body>" still fits, so the first
    // match found is the last one in the page. The unsigned test i-- > 0 still checks index 0.
    // Bytes after '<' are case-folded before comparing, so "</BODY>" matches.
    for (std::size_t i = page.size() - kClose.size() + 1; i-- > 0;) {
      if (page[i] != '<') continue;
      bool match = true;
      for (std::size_t k = 1; k < kClose.size(); ++k) {
        if (lowerAscii(page[i + k]) != kClose[k]) {
          match = false;
          break;
        }
      }
      if (match) {
        at = i;
        break;
      }
    }
  }
  std::string out;
  out.reserve(page.size() + tag.size());
  // Without a closing body tag, as in a fragment or a page shorter than seven bytes, the tag goes
  // at the very end.
  if (at == std::string_view::npos) {
    out.append(page);
    out.append(tag);
  } else {
    out.append(page.substr(0, at));
    out.append(tag);
    out.append(page.substr(at));
  }
  return out;
}

}  // namespace markwright::proxy
