/*
 * Turns the command-line arguments into Options. Each flag name maps, through one static table, to
 * a setter that checks its value, writes one field, and returns an error text or nothing.
 * parseOptions walks the arguments in order and accepts -name or --name, with the value given as
 * name=value or as the next argument. It stops at the first problem with a usage error (status 2),
 * or at a help flag (status 0). A repeated flag overwrites the earlier value, except --reserve,
 * which appends; a final check requires --tls-cert and --tls-key together.
 */
#include "server/options.h"

#include <charconv>
#include <functional>
#include <map>
#include <optional>

#include "server/duration.h"

namespace server {

const char* const usageText =
    "usage: lanbeam-server [flags]\n"
    "\n"
    "  --listen HOST:PORT         address to serve on (default 127.0.0.1:8080)\n"
    "  --domain DOMAIN            public domain; links are <name>.DOMAIN\n"
    "                             (default localhost:<listening port>)\n"
    "  --tls-cert FILE            certificate chain (PEM); serve https and wss\n"
    "  --tls-key FILE             private key (PEM) for --tls-cert\n"
    "  --tokens FILE              accounts, one \"token user\" a line\n"
    "  --guest-ttl DURATION       lifetime of a guest link (default 10m)\n"
    "  --grace DURATION           how long a dropped tunnel keeps its name (default 2m)\n"
    "  --max-tunnels-per-ip N     tunnels one address may hold, 0 = no limit (default 10)\n"
    "  --notice TEXT              note shown to every client\n"
    "  --reserve NAMES            comma-separated names no tunnel may take\n"
    "  --handshake-timeout DUR    limit for a request head or an upgrade (default 10s)\n";

namespace {

using Setter = std::function<std::optional<std::string>(Options&, const std::string&)>;

// Accepts only a whole string of decimal digits that fits in an int and is not negative: "10"
// gives 10, while "", "1x", "-1" and out-of-range values give nullopt.
std::optional<int> parseCount(const std::string& text) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> setListen(Options& o, const std::string& v) {
    // Splits at the last colon so a bracketed IPv6 host works: "[::1]:9000" gives host "::1" once
    // the brackets are stripped, and port 9000.
    auto colon = v.rfind(':');
    if (colon == std::string::npos) {
        return "expected HOST:PORT";
    }
    std::string host = v.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    auto port = parseCount(v.substr(colon + 1));
    // The port must lie in 0..65535, and the host must not be empty.
    if (host.empty() || !port || *port > 65535) {
        return "expected HOST:PORT";
    }
    o.listenHost = host;
    o.listenPort = static_cast<std::uint16_t>(*port);
    return std::nullopt;
}

// Builds a setter for any duration field through a pointer to member, so all three duration flags
// share one check; zero and negative durations are refused.
Setter durationInto(std::chrono::nanoseconds Options::*field) {
    return [field](Options& o, const std::string& v) -> std::optional<std::string> {
        auto d = parseDuration(v);
        if (!d || d->count() <= 0) {
            return "expected a duration such as 10m, 30s or 1m30s";
        }
        o.*field = *d;
        return std::nullopt;
    };
}

// Stores the text as given, an empty value included.
Setter textInto(std::string Options::*field) {
    return [field](Options& o, const std::string& v) -> std::optional<std::string> {
        o.*field = v;
        return std::nullopt;
    };
}

// The notice travels in a response header: no control characters.
std::optional<std::string> setNotice(Options& o, const std::string& v) {
    // Only bytes below 0x20 and DEL are refused; bytes 0x80 and up pass, so UTF-8 text survives.
    for (unsigned char c : v) {
        if (c < 0x20 || c == 0x7f) {
            return "must be one line without control characters";
        }
    }
    o.notice = v;
    return std::nullopt;
}

// Empty items are skipped, and a missing comma is clamped to the end. Tracing "a,,b," (size 5):
// start 0 pushes "a", start 2 is empty, start 3 pushes "b", start 5 is empty, start 6 ends the
// loop.
std::optional<std::string> setReserved(Options& o, const std::string& v) {
    std::size_t start = 0;
    while (start <= v.size()) {
        auto end = std::min(v.find(',', start), v.size());
        if (end > start) {
            o.reserved.push_back(v.substr(start, end - start));
        }
        start = end + 1;
    }
    return std::nullopt;
}

// Zero is accepted and means no limit.
std::optional<std::string> setMaxTunnels(Options& o, const std::string& v) {
    auto n = parseCount(v);
    if (!n) {
        return "expected a count";
    }
    o.maxTunnelsPerIP = *n;
    return std::nullopt;
}

// Built once on first use; the keys are flag names without their leading dashes.
const std::map<std::string, Setter>& setters() {
    static const std::map<std::string, Setter> table = {
        {"listen", setListen},
        {"domain", textInto(&Options::domain)},
        {"tls-cert", textInto(&Options::tlsCert)},
        {"tls-key", textInto(&Options::tlsKey)},
        {"tokens", textInto(&Options::tokensFile)},
        {"guest-ttl", durationInto(&Options::guestTTL)},
        {"grace", durationInto(&Options::grace)},
        {"max-tunnels-per-ip", setMaxTunnels},
        {"notice", setNotice},
        {"reserve", setReserved},
        {"handshake-timeout", durationInto(&Options::handshakeTimeout)},
    };
    return table;
}

// The error line comes first, then the full usage text, with exit status 2.
OptionsExit usageError(const std::string& message) {
    return {message + "\n" + usageText, 2};
}

}  // namespace

std::variant<Options, OptionsExit> parseOptions(const std::vector<std::string>& args) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        // Arguments are checked in order, so help only wins if no bad argument comes before it.
        if (arg == "-h" || arg == "--help" || arg == "-help") {
            return OptionsExit{usageText, 0};
        }
        if (!arg.starts_with("-")) {
            return usageError("unexpected argument: " + arg);
        }
        // "-grace" and "--grace" name the same flag. Only the first "=" splits, so "--notice=a=b"
        // gives name "notice" and value "a=b".
        std::string name = arg.substr(arg.starts_with("--") ? 2 : 1);
        std::optional<std::string> value;
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        auto setter = setters().find(name);
        if (setter == setters().end()) {
            return usageError("unknown flag: --" + name);
        }
        // Without "=", the next argument is taken as the value even when it starts with a dash,
        // and i moves past it.
        if (!value) {
            if (i + 1 == args.size()) {
                return usageError("flag needs a value: --" + name);
            }
            value = args[++i];
        }
        if (auto problem = setter->second(options, *value)) {
            return usageError("invalid value for --" + name + ": " + *problem);
        }
    }
    // Comparing emptiness catches either file given without the other.
    if (options.tlsCert.empty() != options.tlsKey.empty()) {
        return usageError("--tls-cert and --tls-key go together");
    }
    return options;
}

}  // namespace server
