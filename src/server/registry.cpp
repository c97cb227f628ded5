/*
 * Keeps the name table behind tunnel admission. Admit first sweeps out expired guests and lapsed
 * holds. It then builds a Claim through the account or guest path, applies the per-address limit,
 * and commits the claim with a new TunnelID, owner and address. Release turns a live name into one
 * held for the grace period. Expire frees a guest's name and refuses its id for 24 hours. Lookup
 * only reads the table.
 */
#include "server/registry.h"

#include <algorithm>

#include "proto/subdomain.h"
#include "server/quote.h"
#include "server/random_ids.h"

namespace server {

namespace {

// Expired guest ids are refused with 410 for this long, then forgotten.
constexpr auto rememberExpired = std::chrono::hours(24);

// Used when the random source fails or no free random name is found.
Refusal unavailable() {
    return {503, "the service cannot make a tunnel right now, try again"};
}

std::optional<std::string> bearerToken(std::string_view value) {
    constexpr std::string_view scheme = "Bearer ";
    // The prefix check is case-sensitive, and the rest must not be empty; the token is the rest
    // exactly as sent, with no trimming.
    if (!value.starts_with(scheme) || value.size() == scheme.size()) {
        return std::nullopt;
    }
    return std::string(value.substr(scheme.size()));
}

}  // namespace

bool Registry::allowed(const std::string& name) const {
    // A name is usable when proto::ValidSubdomain accepts it and it is not in the configured
    // reserved list.
    return proto::ValidSubdomain(name) &&
           std::find(settings_.reserved.begin(), settings_.reserved.end(), name) == settings_.reserved.end();
}

std::optional<Refusal> Registry::checkName(const std::string& name) const {
    if (allowed(name)) {
        return std::nullopt;
    }
    // Reached only after allowed() failed, and used only to choose the message: a name in either
    // reserved list is called reserved, anything else invalid.
    bool reserved = std::find(proto::reservedNames.begin(), proto::reservedNames.end(), name) !=
                        proto::reservedNames.end() ||
                    std::find(settings_.reserved.begin(), settings_.reserved.end(), name) !=
                        settings_.reserved.end();
    if (reserved) {
        return Refusal{400, "the name " + quoted(name) + " is reserved"};
    }
    return Refusal{400, "invalid name " + quoted(name) +
                            ": use a-z, 0-9 and '-' (it becomes part of the URL)"};
}

Registry::Registry(Accounts accounts, RegistrySettings settings)
    : accounts_(std::move(accounts)), settings_(settings) {}

std::variant<Grant, Refusal> Registry::Admit(const ConnectRequest& request, TimePoint now) {
    // Sweeping first means name checks and the address limit never count expired guests or lapsed
    // holds.
    sweep(now);
    // Any Authorization header, even one that is not a bearer token, takes the account path and
    // can only end in 401, never in guest treatment.
    auto claim = request.authorization ? claimForAccount(request) : claimForGuest(request, now);
    if (auto* refusal = std::get_if<Refusal>(&claim)) {
        return *refusal;
    }
    auto& wanted = std::get<Claim>(claim);
    if (settings_.maxTunnelsPerIP > 0) {
        std::size_t held = LiveFrom(request.addr);
        // A takeover frees the old tunnel's place.
        auto entry = names_.find(wanted.name);
        // Both claim paths have already steered away from names held by other owners, so a live
        // entry here is the claimant's own. Example: with a limit of 2, and two live tunnels from
        // this address where one reconnects to its name, held drops from 2 to 1 and the claim is
        // admitted.
        if (entry != names_.end() && entry->second.live != 0 && entry->second.addr == request.addr) {
            --held;
        }
        if (held >= static_cast<std::size_t>(settings_.maxTunnelsPerIP)) {
            return Refusal{429, "too many tunnels from your address (at most " +
                                    std::to_string(settings_.maxTunnelsPerIP) + ")"};
        }
    }
    return commit(wanted, request.addr);
}

std::variant<Registry::Claim, Refusal> Registry::claimForAccount(const ConnectRequest& request) const {
    auto token = bearerToken(*request.authorization);
    // A malformed header and an unknown token give the same 401.
    std::optional<std::string> user = token ? accounts_.Lookup(*token) : std::nullopt;
    if (!user) {
        return Refusal{401, "invalid token"};
    }
    Owner owner{*user, ""};
    if (request.subdomain.empty()) {
        auto name = freeRandomName();
        if (!name) {
            return unavailable();
        }
        return Claim{owner, *name, std::nullopt};
    }
    if (auto refusal = checkName(request.subdomain)) {
        return *refusal;
    }
    // An account may retake a name it already holds, whether live or in its grace period; another
    // owner's name gives 403.
    if (heldByOther(request.subdomain, owner)) {
        return Refusal{403, "the name " + quoted(request.subdomain) + " is taken"};
    }
    return Claim{owner, request.subdomain, std::nullopt};
}

std::variant<Registry::Claim, Refusal> Registry::claimForGuest(const ConnectRequest& request,
                                                               TimePoint now) {
    const std::string& id = request.guestID;
    // Checked before the known-guest lookup; an empty id never matches.
    if (!id.empty() && expiredGuests_.contains(id)) {
        return Refusal{410, "this guest link has expired; run the same command again for a new link"};
    }
    // A known guest keeps its original expiry, so reconnecting never extends the link.
    if (auto known = guests_.find(id); !id.empty() && known != guests_.end()) {
        Owner owner{"", id};
        std::string name = known->second.name;
        if (heldByOther(name, owner)) {
            // The grace period ran out and someone else took the name.
            auto fresh = freeRandomName();
            if (!fresh) {
                return unavailable();
            }
            name = *fresh;
        }
        return Claim{owner, name, known->second.expires};
    }
    // An id we do not know (this service restarted) is adopted, with its old
    // name when that is still free, so the user keeps the link.
    std::optional<std::string> guestID = wellFormedGuestID(id) ? std::optional(id) : newGuestID();
    // A malformed or empty id gets a fresh one, and then the requested subdomain is ignored
    // because guestID no longer equals id.
    if (!guestID) {
        return unavailable();
    }
    Owner owner{"", *guestID};
    std::optional<std::string> name;
    if (guestID == id && allowed(request.subdomain) &&
        !heldByOther(request.subdomain, owner)) {
        name = request.subdomain;
    } else {
        name = freeRandomName();
    }
    if (!name) {
        return unavailable();
    }
    // A new guest expires guestTTL after now; with the 10m default, a guest admitted at time T
    // expires at T plus 10 minutes.
    return Claim{owner, *name, now + std::chrono::duration_cast<Clock::duration>(settings_.guestTTL)};
}

std::optional<std::string> Registry::freeRandomName() const {
    // Up to 16 draws. A name that fails allowed() or is already in the table, live or held, is
    // skipped, and a failure of the random source ends the search at once.
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto name = randomName();
        if (!name) {
            return std::nullopt;
        }
        if (allowed(*name) && !names_.contains(*name)) {
            return name;
        }
    }
    return std::nullopt;
}

bool Registry::heldByOther(const std::string& name, const Owner& owner) const {
    auto entry = names_.find(name);
    // An absent name is held by no one. Comparing both user and guestID means an account and a
    // guest never count as the same owner.
    return entry != names_.end() && !(entry->second.owner == owner);
}

Grant Registry::commit(const Claim& claim, const std::string& addr) {
    Grant grant;
    grant.id = nextID_++;
    grant.name = claim.name;
    grant.user = claim.owner.user;
    grant.guestID = claim.owner.guestID;
    grant.expires = claim.expires;
    // operator[] creates the entry for a new name, leaving replaced at 0. For an existing name,
    // the previous live id is reported so the caller can end that tunnel.
    auto& entry = names_[claim.name];
    grant.replaced = entry.live;
    entry = NameEntry{claim.owner, grant.id, addr, {}};
    if (!grant.guestID.empty()) {
        auto& record = guests_[grant.guestID];
        // A guest that moved to a new name leaves its old one.
        if (!record.name.empty() && record.name != claim.name) {
            auto old = names_.find(record.name);
            // Removed only while this guest still owns it, so a name that another owner took in
            // the meantime is left alone.
            if (old != names_.end() && old->second.owner == claim.owner) {
                names_.erase(old);
            }
        }
        // Each guest claim sets expires, so the dereference has a value.
        record = GuestRecord{claim.name, *claim.expires};
    }
    return grant;
}

void Registry::Release(TunnelID id, TimePoint now) {
    // A linear scan. An id that is no longer in the table, such as one replaced or expired, is
    // ignored.
    for (auto& [name, entry] : names_) {
        if (entry.live == id) {
            entry.live = 0;
            // The hold runs from the time of release; with the 2m default, the name stays reserved
            // until now plus 2 minutes.
            entry.heldUntil = now + std::chrono::duration_cast<Clock::duration>(settings_.grace);
            return;
        }
    }
}

void Registry::Expire(const std::string& guestID, TimePoint now) {
    auto record = guests_.find(guestID);
    if (record != guests_.end()) {
        auto entry = names_.find(record->second.name);
        if (entry != names_.end() && entry->second.owner.guestID == guestID) {
            names_.erase(entry);
        }
        guests_.erase(record);
    }
    // The id is recorded even when no guest record exists, so later connects with it get 410 for
    // 24 hours.
    expiredGuests_[guestID] = now + rememberExpired;
}

Route Registry::Lookup(std::string_view name, TimePoint now) const {
    auto entry = names_.find(name);
    if (entry == names_.end()) {
        return {};
    }
    const auto& e = entry->second;
    if (!e.owner.guestID.empty()) {
        auto record = guests_.find(e.owner.guestID);
        // A guest name whose record is missing or past its expiry answers unknown, even before
        // sweep has removed it.
        if (record == guests_.end() || record->second.expires <= now) {
            return {};
        }
    }
    if (e.live != 0) {
        return {Route::live, e.live};
    }
    // A dropped tunnel answers gone while its grace lasts, and unknown once the grace has ended.
    return e.heldUntil > now ? Route{Route::gone, 0} : Route{};
}

std::size_t Registry::LiveFrom(std::string_view addr) const {
    std::size_t count = 0;
    for (const auto& [name, entry] : names_) {
        // Only live entries count; names held in their grace period do not use up the limit.
        count += entry.live != 0 && entry.addr == addr;
    }
    return count;
}

void Registry::sweep(TimePoint now) {
    // Ids are collected first because Expire erases from guests_, which cannot happen during this
    // loop; passing through Expire also puts each id into expiredGuests_.
    std::vector<std::string> expired;
    for (const auto& [id, record] : guests_) {
        if (record.expires <= now) {
            expired.push_back(id);
        }
    }
    for (const auto& id : expired) {
        Expire(id, now);
    }
    // Removes names whose grace has ended, then forgets expired ids older than 24 hours.
    std::erase_if(names_, [now](const auto& item) {
        return item.second.live == 0 && item.second.heldUntil <= now;
    });
    std::erase_if(expiredGuests_, [now](const auto& item) { return item.second <= now; });
}

}  // namespace server
