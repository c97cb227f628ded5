// Reading uses Boost.JSON (compiled here, header-only); writing is done by
// hand because the file's bytes are fixed exactly.
#include "lanbeam/settings_json.h"

#include <boost/json/src.hpp>
#include <utf8proc.h>

namespace lanbeam {

namespace {

// Case folding for key matching: ASCII upper case, and for other code points
// the upper case of the lower case, so e.g. U+212A KELVIN SIGN matches 'k'.
std::u32string foldKey(std::string_view key) {
    std::u32string out;
    for (std::size_t i = 0; i < key.size();) {
        utf8proc_int32_t cp = -1;
        auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(key.data() + i),
                                  static_cast<utf8proc_ssize_t>(key.size() - i), &cp);
        if (n <= 0) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char32_t>(cp >= 'a' && cp <= 'z' ? cp - 'a' + 'A' : cp));
        } else {
            out.push_back(static_cast<char32_t>(utf8proc_toupper(utf8proc_tolower(cp))));
        }
        i += static_cast<std::size_t>(n);
    }
    return out;
}

std::string* fieldFor(config& settings, std::string_view key) {
    std::u32string folded = foldKey(key);
    if (folded == U"SERVER") {
        return &settings.Server;
    }
    if (folded == U"TOKEN") {
        return &settings.Token;
    }
    return nullptr;
}

void appendJSONString(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            switch (byte) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Other controls, and the HTML-sensitive characters so the file
                // is safe to paste into a page.
                if (byte < 0x20 || byte == '<' || byte == '>' || byte == '&') {
                    out += "\\u00";
                    out.push_back(hex[byte >> 4]);
                    out.push_back(hex[byte & 0xF]);
                } else {
                    out.push_back(static_cast<char>(byte));
                }
            }
            ++i;
            continue;
        }
        utf8proc_int32_t cp = -1;
        auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                  static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
        if (n <= 0) {
            out += "\\ufffd";  // the file stays valid UTF-8
            ++i;
            continue;
        }
        if (cp == 0x2028 || cp == 0x2029) {
            out += cp == 0x2028 ? "\\u2028" : "\\u2029";  // line breaks in JavaScript
        } else {
            out.append(text.substr(i, static_cast<std::size_t>(n)));
        }
        i += static_cast<std::size_t>(n);
    }
    out.push_back('"');
}

}  // namespace

ConfigDecoding decodeConfig(std::string_view json) {
    boost::json::parse_options options;
    options.max_depth = 10000;         // nesting in ignored members is fine
    options.allow_invalid_utf8 = true;  // a hand-edited file may hold any bytes
    boost::system::error_code ec;
    boost::json::value root = boost::json::parse(json, ec, {}, options);
    if (ec) {
        return {};
    }
    if (root.is_null()) {
        return {config{}, true};
    }
    if (!root.is_object()) {
        return {};
    }
    ConfigDecoding out{config{}, true};
    for (const auto& member : root.get_object()) {
        std::string* field = fieldFor(out.settings, member.key());
        if (field == nullptr || member.value().is_null()) {
            continue;
        }
        if (member.value().is_string()) {
            *field = std::string(member.value().get_string());
        } else {
            out.clean = false;
        }
    }
    return out;
}

std::string encodeConfig(const config& settings) {
    std::string out = "{\n";
    if (!settings.Server.empty()) {
        out += "  \"server\": ";
        appendJSONString(out, settings.Server);
        out += ",\n";
    }
    out += "  \"token\": ";
    appendJSONString(out, settings.Token);
    out += "\n}";
    return out;
}

}  // namespace lanbeam
