// Command-line flags: one or two dashes, a value after "=" or in the next
// argument, and flags allowed anywhere among the positional arguments.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lanbeam {

// Why parsing stopped short. A help request carries no message.
struct FlagError {
    bool help = false;
    std::string message;  // e.g. "flag provided but not defined: -x"
};

// The positional arguments, or the error that ended parsing.
struct FlagParse {
    std::vector<std::string> args;
    std::optional<FlagError> error;
};

class FlagSet {
public:
    explicit FlagSet(std::string name);

    const std::string& name() const { return name_; }

    // Defines a text flag; its value starts as the default.
    void defineText(const std::string& name, std::string defaultValue, std::string usage);
    // The flag's current value; the flag must be defined.
    const std::string& text(const std::string& name) const;

    // Replaces the function called on a flag error and for -h/-help.
    void setUsage(std::function<void()> usage) { usage_ = std::move(usage); }
    void usage() const;
    // "Usage of <name>:" and one entry per flag, sorted by name.
    std::string defaultUsageText() const;

    // Consumes flags from the front; stops at the first positional argument,
    // after "--", or at the end. On success args holds what was not consumed.
    FlagParse parse(std::span<const std::string> args);

private:
    struct Flag {
        std::string value;
        std::string defaultValue;
        std::string usage;
    };
    std::string name_;
    std::map<std::string, Flag> flags_;
    std::function<void()> usage_;
};

// Parses the arguments with the flag set, resuming after each positional
// argument, so flags may stand before, between and after them.
FlagParse parseInterleaved(FlagSet& set, std::span<const std::string> args);

// Reports a flag error as the command line expects: the error line on
// standard error, then the set's usage; exits with 2, or 0 for a help request.
[[noreturn]] void exitOnFlagError(const FlagSet& set, const FlagError& error);
// The same with a usage function of the caller's choice.
[[noreturn]] void exitOnFlagError(const FlagError& error, const std::function<void()>& usage);

// parseInterleaved, ending the process on an error.
std::vector<std::string> parseInterleavedOrExit(FlagSet& set, std::span<const std::string> args);

}  // namespace lanbeam
