// Putting the loader tag into HTML pages on their way to the browser.
//
// Pure functions over header values and body bytes; the forwarder decides
// when to call them and sends the result.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace markwright::proxy {

// What the browser used to reach the proxy, for the loader tag.
struct InjectionSource {
  std::string origin;  // e.g. http://localhost:3100
  std::string route;   // the request target as sent: path and query
};

// HTML text escaping of & ' < > ".
std::string escapeHTML(std::string_view text);

// <script src="ORIGIN/__markwright/client.js" data-markwright-route="ROUTE"></script>
std::string loaderTag(const InjectionSource& source);

// The single Vary value to send: the received values joined with ", ", with
// name added unless the joined text already mentions it (any letter case).
std::string joinVary(const std::vector<std::string>& values, std::string_view name);

// Whether a response is an editable page: an HTML media type, no content
// coding other than identity, a method other than HEAD and a status that
// allows a body.
bool isEditablePage(std::string_view contentType, std::optional<std::string_view> contentEncoding,
                    bool headRequest, int status);

// The page with the tag inserted before its last </body> (any letter case)
// or appended; nullopt when the page already loads the client or the frame
// bridge and must pass unchanged.
std::optional<std::string> insertLoader(std::string_view page, std::string_view tag);

}  // namespace markwright::proxy
