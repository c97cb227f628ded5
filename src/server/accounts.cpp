/*
 * Holds the mapping from bearer tokens to user names, read from a text file. Only a SHA-256 digest
 * of each token is kept. Lookup compares the request token's digest against every stored digest
 * with a constant-time compare and returns the user of the first match.
 */
#include "server/accounts.h"

#include <fstream>
#include <sstream>

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace server {

namespace {

// Tokens are compared as digests, so every comparison has the same length.
std::array<unsigned char, 32> digestOf(std::string_view token) {
    std::array<unsigned char, 32> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data());
    return digest;
}

// Spaces, tabs and carriage returns all separate fields, so a file with CRLF line endings parses
// the same as one with LF.
std::vector<std::string_view> fieldsOf(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) {
            ++i;
        }
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
            ++i;
        }
        if (i > start) {
            fields.push_back(line.substr(start, i - start));
        }
    }
    return fields;
}

// User names go into a response header and the log: printable ASCII only.
bool printable(std::string_view text) {
    for (unsigned char c : text) {
        // A space counts as not printable here, along with control bytes and any byte of 0x7f or
        // above.
        if (c <= 0x20 || c >= 0x7f) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::variant<Accounts, std::string> Accounts::Parse(std::string_view text) {
    Accounts accounts;
    std::size_t number = 0;
    while (!text.empty()) {
        // The count includes blank and comment lines, so the number in an error matches the line
        // in the file.
        ++number;
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        auto fields = fieldsOf(line);
        // A comment is any line whose first field starts with '#', so the '#' may come after
        // leading whitespace.
        if (fields.empty() || fields.front().starts_with("#")) {
            continue;
        }
        auto where = "tokens file line " + std::to_string(number) + ": ";
        if (fields.size() != 2) {
            return where + "expected \"token user\"";
        }
        if (!printable(fields[0]) || !printable(fields[1])) {
            return where + "only printable ASCII characters are allowed";
        }
        // If a token appears twice, both entries are kept, and Lookup returns the user from the
        // earlier line.
        accounts.entries_.push_back({digestOf(fields[0]), std::string(fields[1])});
    }
    return accounts;
}

std::variant<Accounts, std::string> Accounts::Load(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return "cannot read tokens file " + path;
    }
    std::ostringstream text;
    text << file.rdbuf();
    return Parse(text.str());
}

std::optional<std::string> Accounts::Lookup(std::string_view token) const {
    auto wanted = digestOf(token);
    const Entry* found = nullptr;
    // The loop never stops early. Every entry is compared, so the time taken does not depend on
    // where a match sits or whether one exists.
    for (const auto& entry : entries_) {
        bool same = CRYPTO_memcmp(entry.digest.data(), wanted.data(), wanted.size()) == 0;
        if (same && found == nullptr) {
            found = &entry;
        }
    }
    if (found == nullptr) {
        return std::nullopt;
    }
    return found->user;
}

}  // namespace server
