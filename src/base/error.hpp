// Errors as values.
//
// An Error carries the message exactly as the user sees it, an optional
// wrapped cause and a condition that callers test. Wrapping keeps the cause
// recognisable: Error::wrap("claim task x", e).is(Cond::already_exists) holds
// whenever e itself (or anything it wraps) is an already-exists error.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace markwright::base {

enum class Cond {
  none,
  not_found,       // a file or record does not exist
  already_exists,  // exclusive creation lost to an existing name
  stopped,         // a stop request (such as a stop file) ended a wait
  cancelled,       // the interrupt token (or a deadline) ended a wait
  help,            // the option parser printed usage on request
  parse,           // the option parser rejected its arguments
  exit_status,     // a child process ended with a non-zero exit code
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, Cond cond = Cond::none, int code = 0);

  // "prefix: cause" that still answers is() and find() for the cause.
  static Error wrap(std::string_view prefix, const Error& cause);

  // Like wrap, but the message is given whole (for "%w" in the middle of a
  // text); the cause is still recognisable.
  static Error wrapAs(std::string message, const Error& cause);

  const std::string& message() const { return message_; }
  Cond cond() const { return cond_; }
  // errno, exit code or similar; meaning depends on the condition.
  int code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps carries the condition.
  bool is(Cond cond) const;
  // The first error in the chain with the condition, or nullptr.
  const Error* find(Cond cond) const;

 private:
  std::string message_;
  Cond cond_ = Cond::none;
  int code_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, Cond cond = Cond::none) {
  return std::unexpected(Error(std::move(message), cond));
}

// The error for a failed system call: "what: reason", with ENOENT and EEXIST
// mapped to not_found and already_exists and errno kept as the code.
Error posixError(std::string_view what, int err);

// The lower-case reason text for errno, as "no such file or directory".
std::string errnoText(int err);

}  // namespace markwright::base
