#include "support/env.h"

#include <cstdlib>

namespace testsupport {

void setEnv(const std::string& name, const std::optional<std::string>& value) {
    // An empty value removes the variable.
    _putenv_s(name.c_str(), value ? value->c_str() : "");
}

}  // namespace testsupport
