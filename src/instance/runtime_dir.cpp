/*
 * Resolves and prepares the per-user runtime directory. runtimeDirectory takes
 * MARKWRIGHT_RUNTIME_DIR when it is set, or else builds a default name under the temporary
 * directory from a hash of $HOME. It then creates the directory and any missing parents. The mkdir
 * calls accept an existing element of any kind through EEXIST; only the later lstat decides
 * whether the final element is a real directory, and chmod then forces mode 0700.
 */
#include "instance/runtime_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "instance/crypto.hpp"

namespace markwright::instance {
namespace {

// The directory that holds path's last element, or "" when there is none.
std::string parentOf(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Trailing slashes are already stripped, so "/a/b/" gives "/a" and "a" gives "". A slash at
  // index 0 also gives "", so "/a" has no parent and the recursion never tries to create "/".
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "";
  path.resize(slash);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Creates path and its missing parents. An existing final element of any
// kind is left for the caller to inspect.
base::Status makeDirectories(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return {};
  // errno is saved before parentOf and the recursive call can overwrite it.
  int err = errno;
  // Only ENOENT means a parent is missing. Any other error, such as EACCES, is reported at once
  // without recursing.
  if (const std::string parent = parentOf(path); err == ENOENT && !parent.empty()) {
    if (auto made = makeDirectories(parent); !made) return made;
    // EEXIST on the retry also covers another process that created the directory in between.
    if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return {};
    err = errno;
  }
  return std::unexpected(base::posixError("mkdir " + path, err));
}

base::Result<std::string> defaultDirectory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return base::fail("$HOME is not defined");
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // If TMPDIR is "/tmp/", the result is "/tmp/markwright-instances-<hex>". If TMPDIR is "/", no
  // second slash is added.
  if (dir != "/") dir += '/';
  return dir + "markwright-instances-" + sha256Hex(home).substr(0, 16);
}

}  // namespace

base::Result<std::string> runtimeDirectory() {
  std::string path;
  if (const char* env = std::getenv("MARKWRIGHT_RUNTIME_DIR"); env != nullptr && *env != '\0') {
    path = env;
  } else {
    auto dir = defaultDirectory();
    if (!dir) return dir;
    path = std::move(*dir);
  }
  if (auto made = makeDirectories(path); !made) return std::unexpected(made.error());
  struct stat st;
  // lstat does not follow links, so a symbolic link to a directory fails S_ISDIR and is refused.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::fail("instance runtime path must be a directory: " + path);
  }
  // An existing directory keeps its old mode, and a new one gets 0700 minus the umask, so chmod
  // sets the mode explicitly either way.
  if (::chmod(path.c_str(), 0700) != 0) {
    return std::unexpected(base::posixError("chmod " + path, errno));
  }
  return path;
}

}  // namespace markwright::instance
