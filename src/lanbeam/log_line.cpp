#include "lanbeam/log_line.h"

#include "lanbeam/console.h"
#include "lanbeam/duration_text.h"
#include "lanbeam/local_time.h"
#include "lanbeam/text.h"

namespace lanbeam {

namespace {

constexpr std::size_t targetWidth = 70;
constexpr std::int64_t millisecond = 1'000'000;

// Left-aligned in a field of `width` code points; a longer text is not cut.
std::string padRight(std::string_view text, std::size_t width) {
    std::string out(text);
    std::size_t have = codePointCount(text);
    if (have < width) {
        out.append(width - have, ' ');
    }
    return out;
}

// Byte count, so the cut may split a UTF-8 character; the pieces are shown as they are.
std::string_view shortTarget(std::string_view target, std::string& storage) {
    if (target.size() <= targetWidth) {
        return target;
    }
    storage.assign(target.substr(0, targetWidth - 3));
    storage += "...";
    return storage;
}

// Half a millisecond or more rounds away from zero.
std::int64_t roundToMillisecond(std::int64_t ns) {
    if (ns < 0) {
        return -roundToMillisecond(-ns);
    }
    return (ns + millisecond / 2) / millisecond * millisecond;
}

}  // namespace

std::string formatLogLine(std::string_view clockText, std::string_view method, std::string_view target,
                          std::string_view status, std::int64_t durationNs, std::string_view note) {
    std::string cut;
    std::string line = "  ";
    line.append(clockText);
    line += "  ";
    line += padRight(method, 6);
    line += ' ';
    line += padRight(shortTarget(target, cut), targetWidth);
    line += ' ';
    line.append(status);
    line += "  ";
    line += durationText(roundToMillisecond(durationNs));
    if (!note.empty()) {
        line += "  (";
        line.append(note);
        line += ')';
    }
    return line;
}

void logLine(std::string_view method, std::string_view target, std::string_view status, std::int64_t durationNs,
             std::string_view note) {
    std::string line = formatLogLine(clockTextSeconds(WallClock::now()), method, target, status, durationNs, note);
    printOut(line + "\n");
}

}  // namespace lanbeam
