// Settings of a skein session.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace skein {

using namespace std::chrono_literals;

// A logger supplied by the caller; the session hands it complete lines.
class Logger {
public:
    virtual ~Logger() = default;
    virtual void Printf(std::string_view line) = 0;
};

// A byte sink for the default logger, which stamps each line with the local
// date and time ("2006/01/02 15:04:05 ") and ends it with a line break.
using LogSink = std::function<void(std::string_view bytes)>;

inline constexpr std::uint32_t initialStreamWindow = 256 * 1024;

struct Config {
    std::int64_t AcceptBacklog = 256;
    bool EnableKeepAlive = true;
    std::chrono::nanoseconds KeepAliveInterval = 30s;
    std::chrono::nanoseconds ConnectionWriteTimeout = 10s;
    std::uint32_t MaxStreamWindowSize = initialStreamWindow;
    std::chrono::nanoseconds StreamOpenTimeout = 75s;
    std::chrono::nanoseconds StreamCloseTimeout = 300s;
    LogSink LogOutput;                 // empty = not set
    std::shared_ptr<skein::Logger> Logger;  // null = not set
};

// Defaults, with the standard error stream as LogOutput.
Config DefaultConfig();

// A sink that drops everything written to it.
LogSink DiscardOutput();

boost::system::error_code VerifyConfig(const Config& config);

}  // namespace skein
