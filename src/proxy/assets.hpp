// The browser files compiled into the program, by their name under "dist/".
#pragma once

#include <optional>
#include <string_view>

namespace markwright::proxy {

// The bytes of "dist/" + file, or nullopt when no such file is embedded.
std::optional<std::string_view> embeddedFile(std::string_view name);

}  // namespace markwright::proxy
