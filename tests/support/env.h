// Changing the test process's own environment, the same on every platform.
#pragma once

#include <optional>
#include <string>

namespace testsupport {

// Sets the variable, or removes it for nullopt.
void setEnv(const std::string& name, const std::optional<std::string>& value);

}  // namespace testsupport
