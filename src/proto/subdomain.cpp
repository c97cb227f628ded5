/*
 * Decides whether a requested tunnel name is acceptable. It must be a single DNS-style label of
 * lower-case letters, digits and inner hyphens, and must not be on the reserved list.
 */
#include "proto/subdomain.h"

#include <algorithm>

namespace proto {

namespace {

// Same accepted set as ^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$
bool matchesPattern(std::string_view name) {
    // Length and hyphen position are checked first, so the character scan only runs on a name of 1
    // to 63 characters. Upper-case letters fail the scan.
    if (name.empty() || name.size() > 63 || name.front() == '-' || name.back() == '-') {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

}  // namespace

bool ValidSubdomain(std::string_view name) {
    // The reserved match is exact. "WWW" is already rejected by the pattern, while "www2" passes.
    return matchesPattern(name) &&
           std::find(reservedNames.begin(), reservedNames.end(), name) == reservedNames.end();
}

}  // namespace proto
