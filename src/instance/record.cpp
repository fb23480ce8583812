/*
 * Reads and writes the instance record and derives the listener URL. encodeRecord emits a JSON
 * object in a fixed member order, and decodeRecord goes through textMembers, which keeps string
 * members whose names match without regard to case. writeRecord creates an exclusive temporary
 * file in the record's directory, writes and closes it, then renames it over the record, clearing
 * anything in the way once; the temporary is unlinked whenever no rename succeeded.
 */
#include "instance/record.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <random>

#include "base/files.hpp"
#include "base/json_form.hpp"

namespace markwright::instance {
namespace {

// Folds ASCII case byte by byte using tolower on unsigned values, so "Target" equals "target";
// strings of different lengths never match.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

base::Error joinErrors(const base::Error& a, const base::Error& b) {
  // Joins the two messages with a line feed and passes a as the wrapped cause.
  return base::Error::wrapAs(a.message() + "\n" + b.message(), a);
}

base::Status writeAll(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::posixError("write " + path, errno));
    }
    // After a short write the view advances and the loop continues until every byte is written.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<std::pair<int, std::string>> createTemporary(const std::string& dir) {
  static thread_local std::mt19937 random{std::random_device{}()};
  // O_EXCL makes a name collision fail with EEXIST, which just leads to another random name; any
  // other error stops at once.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = dir + "/.instance-" + std::to_string(random()) + ".tmp";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{fd, std::move(path)};
    if (errno != EEXIST) return std::unexpected(base::posixError("open " + path, errno));
  }
  return base::fail("open " + dir + "/.instance-*.tmp: too many attempts");
}

}  // namespace

std::string encodeRecord(const Record& record) {
  std::string out = "{\"target\":";
  base::json::appendString(out, record.target);
  out += ",\"url\":";
  base::json::appendString(out, record.url);
  out += ",\"token\":";
  base::json::appendString(out, record.token);
  out += "}\n";
  return out;
}

std::optional<std::map<std::string, std::string>> textMembers(
    std::string_view text, std::initializer_list<std::string_view> names) {
  const auto value = base::json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& member : value->as_object()) {
    for (const std::string_view name : names) {
      if (!equalFold(member.key(), name)) continue;
      // A null member is skipped without an entry and does not fail the whole parse.
      if (member.value().is_null()) break;
      if (!member.value().is_string()) return std::nullopt;
      // Entries are stored under the given name rather than the member's spelling, so a later
      // "TOKEN" overwrites an earlier "token".
      out[std::string(name)] = std::string(member.value().as_string());
      break;
    }
  }
  return out;
}

std::optional<Record> decodeRecord(std::string_view text) {
  auto members = textMembers(text, {"target", "url", "token"});
  if (!members) return std::nullopt;
  // Absent members come back as empty strings because operator[] inserts them.
  return Record{(*members)["target"], (*members)["url"], (*members)["token"]};
}

base::Result<std::string> listenerURL(std::string_view address) {
  std::string host;
  std::string_view port;
  const auto missingPort = [&] {
    return base::fail("address " + std::string(address) + ": missing port in address");
  };
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos) {
      return base::fail("address " + std::string(address) + ": missing ']' in address");
    }
    // A ':' must follow the ']', so "[::1]" alone reports a missing port.
    if (close + 1 >= address.size() || address[close + 1] != ':') return missingPort();
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    // Splitting at the last colon and then rejecting any colon left in the host refuses
    // unbracketed IPv6, such as "::1:3100".
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return missingPort();
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string::npos) {
      return base::fail("address " + std::string(address) + ": too many colons in address");
    }
  }

  in_addr v4;
  in6_addr v6;
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    // Only the unspecified address is rewritten; a name such as "localhost" fails both parses and
    // passes through unchanged.
    if (v4.s_addr == INADDR_ANY) host = "127.0.0.1";
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    const bool mappedAny = IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 0 &&
                           v6.s6_addr[13] == 0 && v6.s6_addr[14] == 0 && v6.s6_addr[15] == 0;
    if (mappedAny) {
      host = "127.0.0.1";
    } else if (IN6_IS_ADDR_UNSPECIFIED(&v6)) {
      host = "::1";
    }
  }
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + std::string(port);
}

base::Status writeRecord(const std::string& path, const Record& record) {
  const auto slash = path.rfind('/');
  // The temporary file must share the record's directory for the rename to replace it: "run.json"
  // uses "." and "/run.json" uses "/".
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  auto temp = createTemporary(dir);
  if (!temp) return std::unexpected(temp.error());
  const auto [fd, tempPath] = *temp;

  bool renamed = false;
  auto result = [&]() -> base::Status {
    auto written = writeAll(fd, encodeRecord(record), tempPath);
    base::Status closed;
    if (::close(fd) != 0) closed = std::unexpected(base::posixError("close " + tempPath, errno));
    // The close runs even after a failed write, and when both fail, the two errors are reported
    // together.
    if (!written && !closed) return std::unexpected(joinErrors(written.error(), closed.error()));
    if (!written) return written;
    if (!closed) return closed;

    if (::rename(tempPath.c_str(), path.c_str()) == 0) {
      renamed = true;
      return {};
    }
    // Something is in the way (an empty directory, say): clear it and try once more.
    if (auto removed = base::removePath(path);
        !removed && !removed.error().is(base::Cond::not_found)) {
      return removed;
    }
    if (::rename(tempPath.c_str(), path.c_str()) == 0) {
      renamed = true;
      return {};
    }
    return std::unexpected(base::posixError("rename " + tempPath + " " + path, errno));
  }();
  // This runs after every failure inside the lambda, including a failed second rename.
  if (!renamed) ::unlink(tempPath.c_str());
  return result;
}

}  // namespace markwright::instance
