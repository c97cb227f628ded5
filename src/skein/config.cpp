/*
 * Builds the default settings and checks a config, returning the first failed rule as a skein
 * error in the order the checks are written.
 */
#include "skein/config.h"

#include <cstdio>

#include "skein/errors.h"

namespace skein {

Config DefaultConfig() {
    Config config;
    config.LogOutput = [](std::string_view bytes) {
        std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    };
    return config;
}

LogSink DiscardOutput() {
    return [](std::string_view) {};
}

boost::system::error_code VerifyConfig(const Config& config) {
    if (config.AcceptBacklog <= 0) return errc::backlog_not_positive;
    if (config.KeepAliveInterval <= std::chrono::nanoseconds::zero()) {
        return errc::keepalive_interval_not_positive;
    }
    if (config.MaxStreamWindowSize < initialStreamWindow) return errc::window_too_small;
    if (config.LogOutput && config.Logger) return errc::both_loggers;
    // Exactly one logging route must be set; DefaultConfig passes because it sets only LogOutput.
    if (!config.LogOutput && !config.Logger) return errc::no_logger;
    return {};
}

}  // namespace skein
