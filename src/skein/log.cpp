/*
 * Builds the session logger: the config's own Logger if set, otherwise one that prefixes each line
 * with a local-time stamp from logTimestamp and hands it to LogOutput.
 */
#include "skein/log.h"

#include <cstdio>

namespace skein {

namespace {

class timestampLogger final : public Logger {
public:
    explicit timestampLogger(LogSink out) : out_(std::move(out)) {}

    void Printf(std::string_view line) override {
        std::string text = logTimestamp(std::time(nullptr));
        text.append(line);
        // Adds a line break only when the line lacks one, so a line never ends with two.
        if (text.empty() || text.back() != '\n') text.push_back('\n');
        out_(text);  // one write per line
    }

private:
    LogSink out_;
};

}  // namespace

std::string logTimestamp(std::time_t t) {
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &t);
#else
    localtime_r(&t, &local);
#endif
    char text[80];
    // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
    std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

std::shared_ptr<Logger> newLogger(const Config& config) {
    if (config.Logger) return config.Logger;
    return std::make_shared<timestampLogger>(config.LogOutput);
}

}  // namespace skein
