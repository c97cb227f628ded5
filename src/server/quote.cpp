/*
 * Wraps text in double quotes, backslash-escapes quotes and backslashes, and writes each byte
 * outside printable ASCII as \x plus two lower-case hex digits; for example, a line feed becomes
 * \x0a.
 */
#include "server/quote.h"

namespace server {

std::string quoted(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace server
