// The rule for tunnel names: the first label of the public host name.
#pragma once

#include <array>
#include <string_view>

namespace proto {

// Names that no tunnel may take.
inline constexpr std::array<std::string_view, 12> reservedNames = {
    "www", "api", "admin", "connect", "dashboard", "mail",
    "static", "download", "docs", "lanbeam", "status", "app",
};

// True when the name may be requested: 1 to 63 of a-z, 0-9 and '-', not
// starting or ending with '-', and not reserved. Callers lower-case first.
bool ValidSubdomain(std::string_view name);

}  // namespace proto
