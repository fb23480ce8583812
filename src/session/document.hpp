// A task file held as member name -> the member's JSON text.
//
// Every change to an existing task goes through this view: claiming, progress
// and finishing set single members and write the whole document back, so
// members this program does not know survive every transition. Members come
// out in ascending byte order of their names, each value as it stood in the
// file but compacted (white space between tokens removed, '<' '>' '&' U+2028
// U+2029 escaped inside strings).
#pragma once

#include <boost/json/value.hpp>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "session/task.hpp"

namespace markwright::session {

class TaskDocument {
 public:
  // Parses a task file. The top level must be an object; for a later
  // duplicate name the later member wins. When parsed is given it receives the
  // whole file as a value, so a caller can decode the record without parsing
  // again.
  static base::Result<TaskDocument> parse(std::string_view text,
                                          boost::json::value* parsed = nullptr);

  // Replaces or adds a member.
  void setString(std::string_view name, std::string_view value);
  void setStrings(std::string_view name, const std::vector<std::string>& values);
  void setStatus(std::string_view name, const TaskStatus& status);
  // value must be compact JSON text.
  void setRaw(std::string_view name, std::string value);

  // The member's compact JSON text, or nullptr.
  const std::string* find(std::string_view name) const;
  // The member decoded as a JSON string; empty when absent or not a string.
  std::string stringMember(std::string_view name) const;

  // {"a":...,"b":...} with members in name order.
  std::string compactText() const;
  // The stored form: compactText() indented by two spaces, final line feed.
  std::string storedText() const;

  const std::map<std::string, std::string, std::less<>>& members() const { return members_; }

 private:
  std::map<std::string, std::string, std::less<>> members_;
};

}  // namespace markwright::session
