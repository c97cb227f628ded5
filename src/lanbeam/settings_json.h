// The settings file's JSON form.
#pragma once

#include <string>
#include <string_view>

#include "lanbeam/settings.h"

namespace lanbeam {

struct ConfigDecoding {
    config settings;
    bool clean = false;  // well-formed, and every known member was a string or null
};

// Lenient reading: keys match "server" and "token" without regard to letter
// case, other keys are ignored, a non-string member is skipped (the decoding
// is then not clean), null leaves the field as it is. Text that is not
// well-formed JSON gives an empty record.
ConfigDecoding decodeConfig(std::string_view json);

// Two-space indented object, "server" only when not empty, then "token";
// '<', '>' and '&' escaped; no line feed after the closing brace.
std::string encodeConfig(const config& settings);

}  // namespace lanbeam
