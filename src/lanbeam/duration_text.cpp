#include "lanbeam/duration_text.h"

#include <algorithm>

namespace lanbeam {

namespace {

// Both helpers build the text backwards, smallest digit first.

// Appends up to prec fraction digits of v (trailing zeros dropped, and the
// point with them) and returns v without those digits.
std::uint64_t appendFraction(std::string& out, std::uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
        auto digit = static_cast<char>(v % 10);
        print = print || digit != 0;
        if (print) {
            out.push_back(static_cast<char>('0' + digit));
        }
        v /= 10;
    }
    if (print) {
        out.push_back('.');
    }
    return v;
}

void appendInteger(std::string& out, std::uint64_t v) {
    do {
        out.push_back(static_cast<char>('0' + v % 10));
        v /= 10;
    } while (v > 0);
}

}  // namespace

std::string durationText(std::int64_t d) {
    if (d == 0) {
        return "0s";
    }
    // Unsigned, so that the smallest int64 keeps its magnitude.
    std::uint64_t u = d < 0 ? 0 - static_cast<std::uint64_t>(d) : static_cast<std::uint64_t>(d);
    std::string out;  // reversed
    if (u < 1'000'000'000) {
        out.push_back('s');
        int prec = 0;
        if (u < 1'000) {
            out.push_back('n');
        } else if (u < 1'000'000) {
            out += "\xB5\xC2";  // U+00B5 micro sign, bytes reversed
            prec = 3;
        } else {
            out.push_back('m');
            prec = 6;
        }
        u = appendFraction(out, u, prec);
        appendInteger(out, u);
    } else {
        out.push_back('s');
        u = appendFraction(out, u, 9);
        appendInteger(out, u % 60);
        u /= 60;
        if (u > 0) {
            out.push_back('m');
            appendInteger(out, u % 60);
            u /= 60;
            if (u > 0) {
                out.push_back('h');
                appendInteger(out, u);
            }
        }
    }
    if (d < 0) {
        out.push_back('-');
    }
    std::reverse(out.begin(), out.end());
    return out;
}

std::chrono::nanoseconds roundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds unit) {
    if (unit.count() <= 0) {
        return d;
    }
    auto r = d % unit;
    if (d < d.zero()) {
        r = -r;
        return r + r < unit ? d + r : d - (unit - r);
    }
    return r + r < unit ? d - r : d + (unit - r);
}

}  // namespace lanbeam
