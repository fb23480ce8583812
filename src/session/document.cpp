/*
 * Holds a task file as an ordered map from member name to that member's compact JSON text, and
 * writes it back from that map. parse first validates the whole text with json::parse. It then
 * walks the top-level object with Scanner, a byte scanner that does no error checking of its own
 * and relies on that validation. Scanner cuts out each value's raw text, which is then compacted.
 * The setters turn values into JSON text and all go through setRaw, and compactText and storedText
 * serialise the map in name order.
 */
#include "session/document.hpp"

#include "base/json_form.hpp"

namespace markwright::session {
namespace json = base::json;
namespace {

// A forward scanner over text already known to be valid JSON.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  void skipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  // Past the end this returns '\0', which matches none of the characters the callers test for.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  void advance() { ++pos_; }
  std::size_t pos() const { return pos_; }

  // Skips a string starting at its opening quote.
  void skipString() {
    ++pos_;
    while (pos_ < text_.size() && text_[pos_] != '"') {
      // A backslash skips the escaped byte with it, so \" does not end the string. The increment
      // after the loop steps past the closing quote.
      pos_ += text_[pos_] == '\\' ? 2 : 1;
    }
    ++pos_;
  }

  // Skips one value of any kind.
  void skipValue() {
    const char c = peek();
    if (c == '"') {
      skipString();
      return;
    }
    if (c == '{' || c == '[') {
      // Brackets inside strings are passed over by skipString, so only structural brackets change
      // depth. For [1,{"a":"]"}] the loop stops just past the final ']'.
      int depth = 0;
      do {
        const char d = text_[pos_];
        if (d == '"') {
          skipString();
          continue;
        }
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') --depth;
        ++pos_;
      } while (depth > 0 && pos_ < text_.size());
      return;
    }
    // Numbers, true, false and null run until a comma, a closing bracket or white space.
    while (pos_ < text_.size()) {
      const char d = text_[pos_];
      if (d == ',' || d == '}' || d == ']' || d == ' ' || d == '\t' || d == '\n' || d == '\r') {
        break;
      }
      ++pos_;
    }
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The text of a JSON string token; plain tokens are taken as they stand.
std::string decodeKey(std::string_view token) {
  // A key without escapes is the token minus its quotes. Otherwise the JSON parser decodes it, and
  // the token comes from text that has already been validated.
  if (token.find('\\') == std::string_view::npos) {
    return std::string(token.substr(1, token.size() - 2));
  }
  auto value = json::parse(token);
  return std::string(value->get_string());
}

}  // namespace

base::Result<TaskDocument> TaskDocument::parse(std::string_view text, boost::json::value* parsed) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) {
    // The error names the kind found, e.g. "expected a JSON object, found an array".
    const char* kind = value->is_array()    ? "an array"
                       : value->is_string() ? "a string"
                       : value->is_bool()   ? "a boolean"
                       : value->is_null()   ? "null"
                                            : "a number";
    return base::fail(std::string("expected a JSON object, found ") + kind);
  }
  TaskDocument doc;
  Scanner scan(text);
  scan.skipSpace();
  // The first non-space byte is '{', as the object check above established.
  scan.advance();  // '{'
  for (;;) {
    scan.skipSpace();
    if (scan.peek() == '}') break;
    if (scan.peek() == ',') {
      scan.advance();
      continue;
    }
    const std::size_t keyStart = scan.pos();
    scan.skipString();
    std::string name = decodeKey(text.substr(keyStart, scan.pos() - keyStart));
    scan.skipSpace();
    scan.advance();  // ':'
    scan.skipSpace();
    const std::size_t valueStart = scan.pos();
    scan.skipValue();
    // Assigning through [] lets a later duplicate name replace the earlier text, so {"a":1,"a":2}
    // ends with a mapped to "2".
    doc.members_[std::move(name)] = json::compact(text.substr(valueStart, scan.pos() - valueStart));
  }
  // The caller's value is filled only when parsing succeeded.
  if (parsed != nullptr) *parsed = std::move(*value);
  return doc;
}

void TaskDocument::setString(std::string_view name, std::string_view value) {
  std::string text;
  json::appendString(text, value);
  setRaw(name, std::move(text));
}

void TaskDocument::setStrings(std::string_view name, const std::vector<std::string>& values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ',';
    json::appendString(text, values[i]);
  }
  text += ']';
  setRaw(name, std::move(text));
}

void TaskDocument::setStatus(std::string_view name, const TaskStatus& status) {
  setRaw(name, encodeTaskStatus(status));
}

void TaskDocument::setRaw(std::string_view name, std::string value) {
  // The transparent std::less<> comparator lets lookup use the string_view directly, so a
  // std::string is built only when a member is added.
  auto it = members_.find(name);
  if (it == members_.end()) {
    members_.emplace(std::string(name), std::move(value));
  } else {
    it->second = std::move(value);
  }
}

const std::string* TaskDocument::find(std::string_view name) const {
  auto it = members_.find(name);
  return it == members_.end() ? nullptr : &it->second;
}

std::string TaskDocument::stringMember(std::string_view name) const {
  const std::string* text = find(name);
  // Strings without escapes are cut out directly. Any other JSON kind, such as a number or an
  // array, yields an empty string.
  if (text == nullptr || text->empty() || text->front() != '"') return {};
  if (text->find('\\') == std::string::npos) return text->substr(1, text->size() - 2);
  auto value = json::parse(*text);
  if (!value || !value->is_string()) return {};
  return std::string(value->get_string());
}

std::string TaskDocument::compactText() const {
  std::string out = "{";
  for (const auto& [name, value] : members_) {
    // A size above 1 means a member was already written after the opening brace.
    if (out.size() > 1) out += ',';
    json::appendString(out, name);
    out += ':';
    out += value;
  }
  out += '}';
  return out;
}

std::string TaskDocument::storedText() const { return json::indent(compactText()); }

}  // namespace markwright::session
