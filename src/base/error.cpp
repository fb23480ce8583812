/*
 * Implements error values that form a chain: wrap and wrapAs store a shared copy of the cause, and
 * is and find walk from the outer error inward through cause_. posixError turns an errno into a
 * message and a condition.
 */
#include "base/error.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace markwright::base {

Error::Error(std::string message, Cond cond, int code)
    : message_(std::move(message)), cond_(cond), code_(code) {}

Error Error::wrap(std::string_view prefix, const Error& cause) {
  std::string message(prefix);
  message += ": ";
  message += cause.message();
  return wrapAs(std::move(message), cause);
}

Error Error::wrapAs(std::string message, const Error& cause) {
  // The wrapper gets Cond::none; only the chain walk in find makes the cause's condition visible.
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

bool Error::is(Cond cond) const { return find(cond) != nullptr; }

const Error* Error::find(Cond cond) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->cond_ == cond) return e;
  }
  return nullptr;
}

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string s(text);
  // Only the first letter is lowered, so "No such file or directory" becomes "no such file or
  // directory".
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error posixError(std::string_view what, int err) {
  Cond cond = Cond::none;
  if (err == ENOENT) cond = Cond::not_found;
  if (err == EEXIST) cond = Cond::already_exists;
  std::string message(what);
  message += ": ";
  message += errnoText(err);
  return Error(std::move(message), cond, err);
}

}  // namespace markwright::base
