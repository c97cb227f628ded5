// Text helpers shared by the program: quoting, Unicode white space, case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanbeam {

// The text in double quotes with backslash escapes for '"', '\\' and
// characters that are not printable; printable non-ASCII stays as it is.
std::string quote(std::string_view text);

// Unicode white space (space, \t \n \v \f \r, U+0085, U+00A0 and the other
// Unicode space characters) removed at both ends.
std::string_view trimSpace(std::string_view text);

// The text cut at runs of Unicode white space; no empty fields.
std::vector<std::string_view> fields(std::string_view text);

// Unicode lower-case mapping.
std::string toLower(std::string_view text);

// Number of code points; each byte of an invalid sequence counts as one.
std::size_t codePointCount(std::string_view text);

// An optional '+' or '-' then one or more decimal digits, fitting int64.
std::optional<std::int64_t> parseDecimal(std::string_view text);

}  // namespace lanbeam
