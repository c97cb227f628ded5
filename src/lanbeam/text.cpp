/*
 * Unicode-aware string helpers over UTF-8: quoting for display, trimming and splitting on
 * White_Space, lower-casing, counting code points, and strict decimal parsing. Every walk goes
 * through decodeAt, so a byte that starts no valid sequence is handled alone, one byte wide, with
 * cp -1; such bytes are never white space, stay inside fields, keep their value when lower-cased
 * and count as one code point.
 */
#include "lanbeam/text.h"

#include <limits>

#include <utf8proc.h>

namespace lanbeam {

namespace {

// One decoded code point; cp is -1 for a byte that starts no valid sequence.
struct Decoded {
    std::int32_t cp;
    std::size_t width;
};

// Invalid UTF-8 advances by one byte, so every bad byte is seen on its own.
Decoded decodeAt(std::string_view text, std::size_t i) {
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                              static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (n <= 0) {
        return {-1, 1};
    }
    return {cp, static_cast<std::size_t>(n)};
}

bool isPrintable(std::int32_t cp) {
    // The ASCII space is the one separator shown as it is; other space, line and paragraph
    // separators, controls, format, private-use and unassigned code points fall to the default and
    // are escaped by quote.
    if (cp == ' ') {
        return true;
    }
    switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
        return true;
    default:
        return false;
    }
}

// The White_Space property: the separators plus the C0/C1 white-space controls.
bool isSpace(std::int32_t cp) {
    if (cp < 0) {
        return false;
    }
    // Tab through carriage return (0x09-0x0D) and NEL (0x85) are controls by category, so they are
    // listed here by value.
    if ((cp >= '\t' && cp <= '\r') || cp == 0x85) {
        return true;
    }
    auto cat = utf8proc_category(cp);
    return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

void appendHex(std::string& out, std::uint32_t value, int digits) {
    static constexpr char hex[] = "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out.push_back(hex[(value >> shift) & 0xF]);
    }
}

void appendEscaped(std::string& out, std::int32_t cp) {
    switch (cp) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
    }
    auto value = static_cast<std::uint32_t>(cp);
    if (cp < ' ' || cp == 0x7F) {
        out += "\\x";
        appendHex(out, value, 2);
    } else if (cp < 0x10000) {
        out += "\\u";
        appendHex(out, value, 4);
    } else {
        out += "\\U";
        appendHex(out, value, 8);
    }
}

// Bytes taken by the white space at the start of the text.
std::size_t leadingSpace(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        Decoded d = decodeAt(text, i);
        if (!isSpace(d.cp)) {
            break;
        }
        i += d.width;
    }
    return i;
}

// Start of the white space that ends the text (text.size() when there is none).
std::size_t trailingSpaceStart(std::string_view text) {
    std::size_t end = text.size();
    std::size_t i = 0;
    // The scan runs forward and remembers where the latest run of white space began, reset by each
    // other code point: "a b  " gives 3.
    while (i < text.size()) {
        Decoded d = decodeAt(text, i);
        if (!isSpace(d.cp)) {
            end = text.size();
        } else if (end == text.size()) {
            end = i;
        }
        i += d.width;
    }
    return end;
}

}  // namespace

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        Decoded d = decodeAt(text, i);
        if (d.cp < 0) {
            out += "\\x";
            // The raw byte is shown, not U+FFFD, so invalid input stays visible byte for byte.
            appendHex(out, static_cast<unsigned char>(text[i]), 2);
        } else if (d.cp == '"' || d.cp == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(d.cp));
        } else if (isPrintable(d.cp)) {
            // Printable code points are copied as their original bytes.
            out.append(text.substr(i, d.width));
        } else {
            appendEscaped(out, d.cp);
        }
        i += d.width;
    }
    out.push_back('"');
    return out;
}

std::string_view trimSpace(std::string_view text) {
    // The leading white space goes first, so all-space text becomes empty and its trailing start
    // is 0.
    text.remove_prefix(leadingSpace(text));
    return text.substr(0, trailingSpaceStart(text));
}

std::vector<std::string_view> fields(std::string_view text) {
    std::vector<std::string_view> out;
    // npos means the scan is between fields.
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < text.size();) {
        Decoded d = decodeAt(text, i);
        if (isSpace(d.cp)) {
            if (start != std::string_view::npos) {
                out.push_back(text.substr(start, i - start));
                start = std::string_view::npos;
            }
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += d.width;
    }
    if (start != std::string_view::npos) {
        out.push_back(text.substr(start));
    }
    return out;
}

std::string toLower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        Decoded d = decodeAt(text, i);
        if (d.cp < 0) {
            out.push_back(text[i]);  // an invalid byte has no case: kept as it is
        } else {
            utf8proc_uint8_t buf[4];
            // A lower-case form can differ in byte length from the original; utf8proc_encode_char
            // writes at most four bytes.
            auto n = utf8proc_encode_char(utf8proc_tolower(d.cp), buf);
            out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
        }
        i += d.width;
    }
    return out;
}

std::size_t codePointCount(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); i += decodeAt(text, i).width) {
        ++count;
    }
    return count;
}

std::optional<std::int64_t> parseDecimal(std::string_view text) {
    bool negative = false;
    // One optional sign, then at least one digit; spaces and any other character give nullopt, so
    // "+" and "" fail.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    // Accumulate as a negative number: its range holds the int64 minimum.
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        int digit = c - '0';
        // value * 10 - digit stays at or above min exactly while value >= (min + digit) / 10; for
        // the last digit of "-9223372036854775808", value is -922337203685477580 and the bound
        // equals it, so min is reached.
        if (value < (min + digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 - digit;
    }
    if (!negative) {
        // The int64 minimum has no positive counterpart, so "9223372036854775808" fails here.
        if (value == min) {
            return std::nullopt;
        }
        value = -value;
    }
    return value;
}

}  // namespace lanbeam
