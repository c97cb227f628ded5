// Constants fixed when the program is built.
#pragma once

#include <string_view>

namespace lanbeam {

// The version text, shown by "lanbeam version" and sent to the service.
inline constexpr std::string_view version = LANBEAM_VERSION;

// The tunnel service used when neither the environment nor the settings name
// one: a bare host name (CMake setting LANBEAM_DEFAULT_SERVER).
inline constexpr std::string_view defaultServer = LANBEAM_DEFAULT_SERVER;

}  // namespace lanbeam
