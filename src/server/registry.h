// Who holds which tunnel name: admission of new tunnel connections, names
// kept through short drops, guest links and their expiry, per-address limits.
// Pure bookkeeping: the caller passes the time, so tests control the clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/accounts.h"

namespace server {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;
using TunnelID = std::uint64_t;  // one admitted tunnel connection; 0 = none

// What a client announces when it connects.
struct ConnectRequest {
    std::optional<std::string> authorization;  // the header's value when sent
    std::string guestID;                        // X-Tunnel-Guest
    std::string subdomain;                      // X-Tunnel-Subdomain
    std::string addr;                           // the client's IP address
};

struct Refusal {
    int status = 0;
    std::string message;
};

struct Grant {
    TunnelID id = 0;
    std::string name;
    std::string user;                 // "" for a guest
    std::string guestID;              // "" for an account
    std::optional<TimePoint> expires; // guests only
    TunnelID replaced = 0;            // a live tunnel of the same owner that loses the name
};

struct RegistrySettings {
    std::chrono::nanoseconds guestTTL = std::chrono::minutes(10);
    std::chrono::nanoseconds grace = std::chrono::minutes(2);
    int maxTunnelsPerIP = 10;  // 0 = no limit
    std::vector<std::string> reserved;  // besides the names no tunnel may ever take
};

// Where a public request for a name goes.
struct Route {
    enum Kind { unknown, live, gone } kind = unknown;
    TunnelID id = 0;
};

class Registry {
public:
    Registry(Accounts accounts, RegistrySettings settings);

    std::variant<Grant, Refusal> Admit(const ConnectRequest& request, TimePoint now);
    // The tunnel's connection ended: its name stays with its owner for the grace period.
    void Release(TunnelID id, TimePoint now);
    // The guest link ended for good: the name is free, the guest id refused.
    void Expire(const std::string& guestID, TimePoint now);
    Route Lookup(std::string_view name, TimePoint now) const;

    std::size_t LiveFrom(std::string_view addr) const;

private:
    struct Owner {
        std::string user;
        std::string guestID;
        bool operator==(const Owner&) const = default;
    };
    struct NameEntry {
        Owner owner;
        TunnelID live = 0;
        std::string addr;
        TimePoint heldUntil;  // meaningful while live == 0
    };
    struct GuestRecord {
        std::string name;
        TimePoint expires;
    };
    // A decision before it is committed.
    struct Claim {
        Owner owner;
        std::string name;
        std::optional<TimePoint> expires;
    };

    std::variant<Claim, Refusal> claimForAccount(const ConnectRequest& request) const;
    std::variant<Claim, Refusal> claimForGuest(const ConnectRequest& request, TimePoint now);
    std::optional<std::string> freeRandomName() const;
    bool allowed(const std::string& name) const;
    std::optional<Refusal> checkName(const std::string& name) const;
    bool heldByOther(const std::string& name, const Owner& owner) const;
    Grant commit(const Claim& claim, const std::string& addr);
    void sweep(TimePoint now);

    Accounts accounts_;
    RegistrySettings settings_;
    std::map<std::string, NameEntry, std::less<>> names_;
    std::map<std::string, GuestRecord> guests_;
    std::map<std::string, TimePoint> expiredGuests_;  // id -> when it is forgotten
    TunnelID nextID_ = 1;
};

}  // namespace server
