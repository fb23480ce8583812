/*
 * Normalizes an http or https URL into the host:port key that identifies a frontend target.
 * Boost.URL parses the URL, and the scheme and host are lower-cased. Loopback hosts are folded to
 * "loopback", and the port is defaulted by scheme and range-checked. An IPv6 host is bracketed so
 * its colons cannot be confused with the port separator. fileBase hashes the finished key into a
 * file name.
 */
#include "instance/target_key.hpp"

#include <arpa/inet.h>

#include <boost/url/parse.hpp>
#include <cctype>
#include <charconv>

#include "base/quote.hpp"
#include "instance/crypto.hpp"

namespace markwright::instance {
namespace {

bool isLoopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4;
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6;
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

base::Result<std::string> TargetKey(std::string_view target) {
  const auto invalid = [&] {
    return base::fail("target must be an http or https URL: " + base::quote(target));
  };
  auto url = boost::urls::parse_uri(target);
  if (!url) return invalid();
  std::string scheme(url->scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return invalid();

  std::string host = url->host_address();
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host.empty()) return invalid();
  // Only one trailing dot is removed: "Example.COM." becomes "example.com".
  if (host.back() == '.') host.pop_back();
  if (isLoopback(host)) host = "loopback";

  std::string portText(url->port());
  if (portText.empty()) portText = scheme == "https" ? "443" : "80";
  int port = 0;
  // from_chars drops leading zeros, so "03000" becomes 3000 and the key says "3000". Values too
  // large for an int set ec and fail. "0" and "70000" fail the range check.
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || port < 1 || port > 65535) {
    return base::fail("invalid frontend port " + base::quote(portText));
  }

  // After loopback folding, only an IPv6 literal can still contain a colon, e.g. "[::2]:80".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

std::string fileBase(std::string_view key) { return sha256Hex(key); }

}  // namespace markwright::instance
