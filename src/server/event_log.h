// The service's log: one line per tunnel event on standard output.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "server/registry.h"

namespace server {

// Receives complete lines without their line feed.
using EventLog = std::function<void(std::string_view line)>;

// Standard output, each line stamped with the UTC time and written at once.
EventLog stdoutLog();

// RFC 3339 in UTC with whole seconds: 2025-03-01T14:05:09Z.
std::string utcText(TimePoint t);

}  // namespace server
