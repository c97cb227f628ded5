// Accounts: the tokens that may open named tunnels, and whose they are.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace server {

class Accounts {
public:
    // Parses a tokens file: one "token user" a line; blank lines and lines
    // starting with '#' are skipped. The error names the line, never a token.
    static std::variant<Accounts, std::string> Parse(std::string_view text);
    static std::variant<Accounts, std::string> Load(const std::string& path);

    // The user of the token. Every entry is compared, in constant time, so
    // the answer's timing tells nothing about how much of a token matched.
    std::optional<std::string> Lookup(std::string_view token) const;

    std::size_t size() const { return entries_.size(); }

private:
    using Digest = std::array<unsigned char, 32>;
    struct Entry {
        Digest digest;
        std::string user;
    };
    std::vector<Entry> entries_;
};

}  // namespace server
