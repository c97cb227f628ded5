// The session's logger.
#pragma once

#include <ctime>
#include <memory>
#include <string>

#include "skein/config.h"

namespace skein {

// The config's Logger, or one that writes each line to LogOutput as
// "YYYY/MM/DD HH:MM:SS <line>\n" in local time.
std::shared_ptr<Logger> newLogger(const Config& config);

// "YYYY/MM/DD HH:MM:SS " for the given time, in local time.
std::string logTimestamp(std::time_t t);

}  // namespace skein
