/*
 * Parses the dev server's URL into a TargetUrl and rewrites browser request targets against it.
 * split is the shared first step: it drops the scheme and authority of absolute-form targets and
 * separates the path from the query. outboundTarget, routeOf and decodedPath each build on split's
 * result. cleanPath and escapePath serve the router's redirect: the decoded path is cleaned and,
 * if changed, escaped back for the Location header. No state is kept between calls.
 */
#include "proxy/target.hpp"

#include <boost/url/parse.hpp>
#include <vector>

#include "base/quote.hpp"

namespace markwright::proxy {
namespace {

// Splits an origin-form or absolute-form request target into path and query.
struct SplitTarget {
  std::string_view path;
  std::string_view query;
  // Separates "/p?" (empty query, flag set) from "/p", so routeOf can keep a bare question mark.
  bool hasQuery = false;
};

SplitTarget split(std::string_view t) {
  SplitTarget s;
  // Absolute form (GET http://host/path): drop scheme and authority.
  if (!t.empty() && t[0] != '/') {
    if (const auto scheme = t.find("://"); scheme != std::string_view::npos) {
      const auto slash = t.find_first_of("/?", scheme + 3);
      t = slash == std::string_view::npos ? std::string_view() : t.substr(slash);
    }
  }
  const auto q = t.find('?');
  if (q == std::string_view::npos) {
    s.path = t;
  } else {
    s.path = t.substr(0, q);
    s.query = t.substr(q + 1);
    s.hasQuery = true;
  }
  return s;
}

// Joins two paths with exactly one slash between them. ("/base/", "/x") and ("/base", "x") both
// give "/base/x", and ("", "") gives "/".
std::string singleJoiningSlash(std::string_view a, std::string_view b) {
  const bool aslash = !a.empty() && a.back() == '/';
  const bool bslash = !b.empty() && b.front() == '/';
  std::string out(a);
  if (aslash && bslash) {
    out.append(b.substr(1));
  } else if (!aslash && !bslash) {
    out += '/';
    out.append(b);
  } else {
    out.append(b);
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string TargetUrl::hostPort() const {
  // The stored host has no brackets, so a colon marks an IPv6 literal. Host "::1" with port "8080"
  // gives "[::1]:8080".
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + port;
}

base::Result<TargetUrl> parseTarget(std::string_view text) {
  // Relative references also parse here, and are then rejected by the scheme and host check below.
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return base::fail("parse target: " + parsed.error().message());
  const auto& u = *parsed;
  TargetUrl t;
  t.text = std::string(text);
  t.scheme = std::string(u.scheme());
  // The scheme is folded to lower case so that "HTTPS" is accepted and tls() compares against
  // "https".
  for (char& c : t.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  t.host = u.has_authority() ? std::string(u.encoded_host_address()) : std::string();
  if (t.scheme.empty() || t.host.empty()) {
    return base::fail("target must include a host: " + base::quote(text));
  }
  if (t.scheme != "http" && t.scheme != "https") {
    return base::fail("parse target: unsupported protocol scheme " + base::quote(t.scheme));
  }
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port())
                                             : std::string(t.tls() ? "443" : "80");
  t.path = std::string(u.encoded_path());
  t.rawQuery = u.has_query() ? std::string(u.encoded_query()) : std::string();
  return t;
}

std::string outboundTarget(const TargetUrl& target, std::string_view requestTarget) {
  const SplitTarget req = split(requestTarget);
  std::string out = singleJoiningSlash(target.path, req.path);
  std::string query;
  // Target query "a=1" with request query "b=2" gives "a=1&b=2", and either alone is used as it
  // stands. When both are empty no "?" is added, so a bare "?" in the request is dropped.
  if (!target.rawQuery.empty() && !req.query.empty()) {
    query = target.rawQuery + "&" + std::string(req.query);
  } else if (!target.rawQuery.empty()) {
    query = target.rawQuery;
  } else {
    query = std::string(req.query);
  }
  if (!query.empty()) out += "?" + query;
  return out;
}

std::string routeOf(std::string_view requestTarget) {
  const SplitTarget req = split(requestTarget);
  // Unlike outboundTarget, this keeps an empty query after '?': "/p?" routes as "/p?". An
  // absolute-form target with no path routes as "/".
  std::string out = req.path.empty() ? std::string("/") : std::string(req.path);
  if (req.hasQuery) out += "?" + std::string(req.query);
  return out;
}

std::string decodedPath(std::string_view requestTarget) {
  const std::string_view path = split(requestTarget).path;
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // A '%' is decoded only when two more bytes follow and both are hex digits. "%41" becomes 'A',
    // while "%zz" or a trailing "%4" is copied as it stands.
    if (path[i] == '%' && i + 2 < path.size()) {
      const int hi = hexValue(path[i + 1]);
      const int lo = hexValue(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // A decoded %2F becomes a real slash, so cleanPath treats it as a separator.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += path[i];
  }
  return out;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // The loop also visits i == p.size(), so the empty segment after a trailing slash is seen and
  // skipped. For "/a/./b/../c/" the kept segments are a and c, and the result is "/a/c/".
  while (i <= p.size()) {
    const auto slash = p.find('/', i);
    const std::string_view seg =
        p.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      // ".." at the root is dropped, so "/../x" cleans to "/x".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  std::string out;
  for (const auto& seg : parts) {
    out += '/';
    out.append(seg);
  }
  // A path made only of slashes, "." and ".." cleans to "/".
  if (out.empty()) out = "/";
  // A trailing slash survives cleaning.
  if (p.back() == '/' && out != "/") out += '/';
  return out;
}

std::string escapePath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    // Letters, digits, the unreserved marks, the sub-delimiters, ':', '@' and '/' stay. Every
    // other byte becomes upper-case percent hex, e.g. a space becomes "%20" and byte 0xC3 becomes
    // "%C3".
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-._~/!$&'()*+,;=:@").find(ch) != std::string_view::npos;
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace markwright::proxy
