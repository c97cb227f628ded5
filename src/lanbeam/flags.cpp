/*
 * Implements a small command-line flag parser in which every flag takes a text value, written as
 * -name value, --name value or -name=value. FlagSet::parse stops at the first positional argument.
 * parseInterleaved calls it again and again, collecting each positional argument and resuming
 * after it, so flags and arguments may be mixed. Errors come back as FlagError values, and the
 * exit helpers print them with the usage text and end the process.
 */
#include "lanbeam/flags.h"

#include "lanbeam/console.h"
#include "lanbeam/text.h"

namespace lanbeam {

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::defineText(const std::string& name, std::string defaultValue, std::string usage) {
    // Defining a name again replaces the earlier flag, including its current value.
    flags_[name] = Flag{defaultValue, defaultValue, std::move(usage)};
}

// at throws for a name that was never defined.
const std::string& FlagSet::text(const std::string& name) const { return flags_.at(name).value; }

void FlagSet::usage() const {
    if (usage_) {
        usage_();
    } else {
        printErr(defaultUsageText());
    }
}

std::string FlagSet::defaultUsageText() const {
    std::string out = "Usage of " + name_ + ":\n";
    for (const auto& [name, flag] : flags_) {
        out += "  -" + name + " string\n    \t";
        for (char c : flag.usage) {
            // Each line feed in the usage text is followed by the same indent, so help that spans
            // several lines stays aligned.
            out += c == '\n' ? std::string("\n    \t") : std::string(1, c);
        }
        if (!flag.defaultValue.empty()) {
            out += " (default " + quote(flag.defaultValue) + ")";
        }
        out += "\n";
    }
    return out;
}

FlagParse FlagSet::parse(std::span<const std::string> args) {
    while (!args.empty()) {
        const std::string& arg = args.front();
        // A lone "-", or any text not starting with a dash, ends flag parsing and is left as a
        // positional argument.
        if (arg.size() < 2 || arg[0] != '-') {
            break;  // a positional argument
        }
        std::size_t dashes = arg[1] == '-' ? 2 : 1;
        // The "--" is consumed, and what follows it is returned as positional arguments.
        if (arg == "--") {
            args = args.subspan(1);
            break;
        }
        std::string name = arg.substr(dashes);
        // Three or more dashes, or a name starting with "=", is a syntax error: "---x" gives the
        // name "-x".
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return {{}, FlagError{false, "bad flag syntax: " + arg}};
        }
        args = args.subspan(1);
        std::optional<std::string> value;
        // Example: "--server=host" gives the name server and the value host; "--server=" sets an
        // empty value.
        if (auto eq = name.find('=', 1); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        auto flag = flags_.find(name);
        if (flag == flags_.end()) {
            // -h and --help, when not defined as flags, ask for the usage with no message.
            if (name == "h" || name == "help") {
                return {{}, FlagError{true, ""}};
            }
            return {{}, FlagError{false, "flag provided but not defined: -" + name}};
        }
        if (!value) {
            if (args.empty()) {
                return {{}, FlagError{false, "flag needs an argument: -" + name}};
            }
            // The next argument becomes the value even when it starts with a dash.
            value = args.front();  // whatever it looks like
            args = args.subspan(1);
        }
        flag->second.value = std::move(*value);
    }
    return {std::vector<std::string>(args.begin(), args.end()), std::nullopt};
}

FlagParse parseInterleaved(FlagSet& set, std::span<const std::string> args) {
    FlagParse out;
    for (;;) {
        FlagParse step = set.parse(args);
        if (step.error) {
            return {{}, std::move(step.error)};
        }
        if (step.args.empty()) {
            return out;
        }
        // Example: for a -server s b, the first pass returns all four arguments and a is taken.
        // The next pass sets server and returns b, which is taken. The last pass sees nothing and
        // ends the loop.
        out.args.push_back(step.args.front());
        // Everything after the taken argument is parsed again; step.args is
        // the tail of args, so its position is known from its length.
        args = args.subspan(args.size() - step.args.size() + 1);
    }
}

void exitOnFlagError(const FlagError& error, const std::function<void()>& usage) {
    if (!error.help) {
        printErr(error.message + "\n");
    }
    usage();
    // Help prints only the usage and exits with status 0; other errors print the message first and
    // exit with status 2.
    exitProcess(error.help ? 0 : 2);
}

void exitOnFlagError(const FlagSet& set, const FlagError& error) {
    exitOnFlagError(error, [&set] { set.usage(); });
}

std::vector<std::string> parseInterleavedOrExit(FlagSet& set, std::span<const std::string> args) {
    FlagParse parsed = parseInterleaved(set, args);
    if (parsed.error) {
        exitOnFlagError(set, *parsed.error);
    }
    return std::move(parsed.args);
}

}  // namespace lanbeam
