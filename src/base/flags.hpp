// A command-line option parser with the syntax and messages of Go's flag
// package:
//  - -name and --name are the same; values as --name=value or --name value;
//  - flags (booleans) take no separate argument: --x, --x=false;
//  - integers in decimal or with 0x, 0o, 0 or 0b prefixes and an optional sign;
//  - parsing stops at the first non-option argument or after "--";
//  - -h/-help/--h/--help print usage (unless defined) and report Cond::help.
// Errors are written to the set's output as one line followed by the usage.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace markwright::base {

class FlagSet {
 public:
  explicit FlagSet(std::ostream& output) : output_(&output) {}

  void stringFlag(std::string name, std::string* target, std::string defaultValue,
                  std::string help);
  void intFlag(std::string name, std::int64_t* target, std::int64_t defaultValue,
               std::string help);
  void boolFlag(std::string name, bool* target, bool defaultValue, std::string help);
  // A text option with its own setter; a returned error becomes the detail of
  // the "invalid value" line.
  void funcFlag(std::string name, std::function<Status(std::string_view)> set, std::string help);

  // Replaces the default usage (which prints the option listing).
  void setUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  std::ostream& output() const { return *output_; }

  // Parses args (without the program name). On failure the returned error
  // carries Cond::parse, or Cond::help when help was asked for; both have
  // already been reported on the output.
  Status parse(const std::vector<std::string>& args);

  // What remains after the options.
  const std::vector<std::string>& args() const { return positional_; }

  // The option listing in alphabetical order, as the default usage prints it.
  void printDefaults(std::ostream& out) const;

 private:
  enum class Kind { text, integer, flag, func };
  struct Flag {
    std::string name;
    Kind kind;
    std::string help;
    std::string defaultText;  // as shown in the listing; empty means none
    std::function<Status(std::string_view)> set;
  };

  Flag* find(std::string_view name);
  Status failf(std::string line);
  void usage();

  std::ostream* output_;
  std::vector<Flag> flags_;
  std::vector<std::string> positional_;
  std::function<void()> usage_;
};

// Parses an integer as Go's strconv.ParseInt(s, 0, 64) does. The error text is
// "parse error" or "value out of range".
Result<std::int64_t> parseGoInt(std::string_view text);

// Parses a truth word: 1 t T TRUE true True 0 f F FALSE false False.
Result<bool> parseGoBool(std::string_view text);

}  // namespace markwright::base
