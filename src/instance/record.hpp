// The instance record and the other JSON texts of the registry.
//
// The record is the file <runtime dir>/<fileBase(key)>.json, one compact
// JSON object and a line feed, readable by the owner only:
//   {"target":"loopback:3000","url":"http://127.0.0.1:3100","token":"<64 hex>"}
// "target" is the instance's target key, "url" the base URL of its own
// listener and "token" the credential its shutdown endpoint accepts.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace markwright::instance {

struct Record {
  std::string target;
  std::string url;
  std::string token;
};

std::string encodeRecord(const Record& record);

// The record in text, or nullopt when text is not one JSON object whose
// "target", "url" and "token" members are texts (absent or null members stay
// empty). Member names match without regard to letter case.
std::optional<Record> decodeRecord(std::string_view text);

// The text members with the given (lower-case) names of the JSON object in
// text, matched without regard to letter case; a later duplicate wins.
// nullopt when text is not an object or one of those members is neither a
// text nor null.
std::optional<std::map<std::string, std::string>> textMembers(
    std::string_view text, std::initializer_list<std::string_view> names);

// The base URL for a listener bound to address ("host:port", IPv6 hosts in
// brackets): an unspecified host becomes 127.0.0.1 (IPv4, IPv4-mapped
// included) or ::1. Fails when address has no port.
base::Result<std::string> listenerURL(std::string_view address);

// Replaces the file at path with the record through a fresh temporary file
// ".instance-<digits>.tmp" (0600) in the same directory, so that a reader
// sees the old record or the new one. No temporary file is left behind.
base::Status writeRecord(const std::string& path, const Record& record);

}  // namespace markwright::instance
