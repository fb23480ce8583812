/*
 * Writes shared files through a temporary file in the target's directory, then publishes it with
 * rename (replace) or link (create only), and reads, removes and creates paths. temporaryJSON is
 * the common first step: it picks a new random name with O_EXCL, writes everything and closes,
 * deleting the file again on any failure. writeAtomicJSON and writeExclusiveJSON build on it and
 * always unlink the temporary name at the end. The path helpers are purely textual and do not
 * touch the file system.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace markwright::base {
namespace {

std::uint32_t randomNumber() {
  // One generator per thread, seeded once from random_device, so threads never share generator
  // state.
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<std::uint32_t>(generator());
}

Status writeAll(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(posixError("write " + path, errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string> temporaryJSON(const std::string& dir, std::string_view text) {
  std::string path;
  int fd = -1;
  // A taken name is simply tried again with another number.
  for (int attempt = 0;; ++attempt) {
    path = joinPath(dir, ".markwright-" + std::to_string(randomNumber()) + ".tmp");
    // O_EXCL makes a name collision fail with EEXIST instead of opening someone else's file.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    // Attempts 0 through 10000 are allowed, 10001 names in all; any error other than EEXIST ends
    // the loop at once.
    if (errno != EEXIST || attempt >= 10000) {
      return std::unexpected(posixError("open " + path, errno));
    }
  }
  Status written = writeAll(fd, text, path);
  Status closed;
  // A failed close counts as a failure too, since close can report a write that did not reach the
  // file.
  if (::close(fd) != 0) closed = std::unexpected(posixError("close " + path, errno));
  if (written && closed) return path;
  ::unlink(path.c_str());
  if (!written && !closed) {
    // The combined error keeps the write error as its cause, so is() answers for the write
    // failure's condition.
    return std::unexpected(Error::wrapAs(
        written.error().message() + "\n" + closed.error().message(), written.error()));
  }
  // Exactly one of the two failed here; that one is returned as is.
  return std::unexpected(written ? closed.error() : written.error());
}

Status writeAtomicJSON(const std::string& target, std::string_view text) {
  auto temporary = temporaryJSON(dirName(target), text);
  if (!temporary) return std::unexpected(temporary.error());
  const std::string& tmp = *temporary;
  Status result;
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    result = std::unexpected(posixError("rename " + tmp + " " + target, errno));
    struct stat st;
    // Only an existing target gets the remove-and-retry; when stat fails the first rename error
    // stands.
    if (::stat(target.c_str(), &st) == 0) {
      if (Status removed = removePath(target); !removed) {
        result = removed;
      } else if (::rename(tmp.c_str(), target.c_str()) != 0) {
        result = std::unexpected(posixError("rename " + tmp + " " + target, errno));
      } else {
        result = {};
      }
    }
  }
  // After a successful rename the temporary name is already gone.
  ::unlink(tmp.c_str());
  return result;
}

Status writeExclusiveJSON(const std::string& target, std::string_view text) {
  auto temporary = temporaryJSON(dirName(target), text);
  if (!temporary) return std::unexpected(temporary.error());
  Status result;
  // link fails with EEXIST when target exists, which posixError maps to Cond::already_exists; on
  // success target and the temporary share one inode, so unlinking the temporary leaves target
  // intact.
  if (::link(temporary->c_str(), target.c_str()) != 0) {
    result = std::unexpected(posixError("link " + *temporary + " " + target, errno));
  }
  ::unlink(temporary->c_str());
  return result;
}

Result<std::string> readDescriptor(int fd, const std::string& path) {
  std::string out;
  struct stat st;
  // The size is only a capacity hint; files that report 0 (pipes, for instance) are still read to
  // the end.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // Any failure other than EINTR ends the read with an error, including EAGAIN from a
    // non-blocking descriptor with no data yet.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved because the following close may overwrite it.
      const int err = errno;
      ::close(fd);
      return std::unexpected(posixError("read " + path, err));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> readFile(const std::string& path) {
  // O_NONBLOCK: a FIFO put in place of a file must not hang the reader.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(posixError("open " + path, errno));
  return readDescriptor(fd, path);
}

Status removePath(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  // The unlink error is kept: for a regular file rmdir fails with ENOTDIR, and the unlink reason
  // (for example permission denied) is the useful one.
  int err = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  // Report the rmdir failure unless the path simply was no directory.
  if (errno != ENOTDIR) err = errno;
  return std::unexpected(posixError("remove " + path, err));
}

Status makeDirectories(const std::string& path, mode_t mode) {
  struct stat st;
  // stat follows symbolic links, so a link to a directory counts as an existing directory.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(posixError("mkdir " + path, ENOTDIR));
  }
  const std::string parent = dirName(path);
  // Recursion stops at ".", "/" or a path that is its own parent, for example "a/b/c" creates "a",
  // then "a/b", then "a/b/c".
  if (parent != path && parent != "." && parent != "/") {
    if (Status made = makeDirectories(parent, mode); !made) return made;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(posixError("mkdir " + path, err));
  }
  return {};
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::string out;
  if (rooted) out = "/";
  // Length of the output that ".." may not remove.
  std::size_t floor = out.size();
  std::size_t i = rooted ? 1 : 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(i, end - i);
    i = end;
    if (element == ".") continue;
    if (element == "..") {
      if (out.size() > floor) {
        const std::size_t slash = out.rfind('/');
        // Removes the last element; with no slash above the floor the output drops back to the
        // floor, so "/a/.." gives "/" and "a/.." gives "".
        out.resize(slash == std::string::npos || slash < floor ? floor : slash);
        if (out.empty() && rooted) out = "/";
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        floor = out.size();
      }
      continue;
    }
    // No slash is added right after the root "/", so "/a" does not become "//a".
    if (!out.empty() && out.back() != '/') out += '/';
    out += element;
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  // Two empty parts give "" rather than ".".
  if (a.empty()) return b.empty() ? std::string() : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return cleanPath(joined);
}

std::string dirName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The trailing slash is kept for cleanPath so "/x" yields "/" rather than ""; "a/b/c" yields
  // "a/b" and "x" yields ".".
  return cleanPath(path.substr(0, slash + 1));
}

}  // namespace markwright::base
