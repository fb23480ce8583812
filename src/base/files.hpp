// File primitives for files shared between processes.
//
// A shared file is never written in place: its complete content is written to
// a temporary file in the same directory (named .markwright-<digits>.tmp, so
// no reader that looks for *.json takes it for a record) and then either
// renamed onto the target (atomic replacement) or hard-linked to it
// (exclusive creation). Readers see the old file or the new one, never a
// partial one. Every descriptor is opened with O_CLOEXEC.
//
// Errors read like "rename /a /b: permission denied"; ENOENT and EEXIST carry
// Cond::not_found and Cond::already_exists. All functions are thread-safe.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace markwright::base {

// A fresh file in dir holding text, readable and writable by the owner only.
// Returns its path. On a failed write or close the file is deleted and both
// failures are reported, joined by a line feed.
Result<std::string> temporaryJSON(const std::string& dir, std::string_view text);

// Creates or replaces target with text. When the rename onto an existing
// target is refused (the target is an empty directory, say), the target is
// deleted and the rename tried once more; only in that fallback is the target
// briefly missing. No temporary file remains afterwards.
Status writeAtomicJSON(const std::string& target, std::string_view text);

// Creates target with text, never replacing an existing file: when target
// exists the error carries Cond::already_exists and the file is untouched. Of
// several processes creating one target at once exactly one succeeds. No
// temporary file remains afterwards.
Status writeExclusiveJSON(const std::string& target, std::string_view text);

// The whole content of a file, following symbolic links.
Result<std::string> readFile(const std::string& path);

// Reads an open descriptor to its end and closes it; path names it in errors.
Result<std::string> readDescriptor(int fd, const std::string& path);

// Deletes a file or an empty directory ("remove <path>: ...").
Status removePath(const std::string& path);

// Creates path and its missing parents with the given permission bits; an
// existing directory is fine ("mkdir <path>: ...").
Status makeDirectories(const std::string& path, mode_t mode);

// Lexical path handling: cleanPath removes repeated slashes, "." elements and
// ".." elements that follow a name ("" becomes "."); joinPath joins two paths
// with one slash, skipping empty parts, and cleans the result; dirName is
// everything before the last element, cleaned.
std::string cleanPath(std::string_view path);
std::string joinPath(std::string_view a, std::string_view b);
std::string dirName(std::string_view path);

}  // namespace markwright::base
