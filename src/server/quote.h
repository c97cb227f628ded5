// Text from the network, made safe to show in a message or a log line.
#pragma once

#include <string>
#include <string_view>

namespace server {

// In double quotes; quote, backslash and bytes outside printable ASCII escaped.
std::string quoted(std::string_view text);

}  // namespace server
