/*
 * Checks Registry, which decides who may hold which tunnel name. Admit takes a ConnectRequest
 * (bearer header, guest id, requested name, client address) and a time, and returns a Grant or a
 * Refusal. Release marks a connection as dropped, which starts the grace period, and Expire ends a
 * guest. Lookup then tells whether a name is live, gone or unknown at a given time. Every call
 * takes the time explicitly, so tests move the clock by hand instead of sleeping.
 */
#include "server/registry.h"

#include <gtest/gtest.h>

#include "server/random_ids.h"

namespace server {
namespace {

using namespace std::chrono_literals;

constexpr auto kTTL = 10min;
constexpr auto kGrace = 2min;

Accounts testAccounts() {
    return std::get<Accounts>(Accounts::Parse("tok-alice alice\ntok-bob bob\n"));
}

class RegistryTest : public ::testing::Test {
protected:
    // The settings are the guest TTL, the grace period, at most 3 tunnels per address, and
    // "billing" reserved in addition to the built-in reserved names.
    Registry registry{testAccounts(), {kTTL, kGrace, 3, {"billing"}}};
    TimePoint now = TimePoint(std::chrono::hours(24 * 365 * 50));

    std::variant<Grant, Refusal> connect(ConnectRequest request) {
        if (request.addr.empty()) {
            request.addr = "10.1.1.1";
        }
        return registry.Admit(request, now);
    }
    Grant granted(ConnectRequest request) {
        auto result = connect(std::move(request));
        EXPECT_TRUE(std::holds_alternative<Grant>(result))
            << std::get<Refusal>(result).status << " " << std::get<Refusal>(result).message;
        // If the request was refused, the failure is reported and an empty Grant is returned so
        // that the test can go on.
        return std::holds_alternative<Grant>(result) ? std::get<Grant>(result) : Grant{};
    }
    Refusal refused(ConnectRequest request) {
        auto result = connect(std::move(request));
        EXPECT_TRUE(std::holds_alternative<Refusal>(result)) << "granted " << std::get<Grant>(result).name;
        return std::holds_alternative<Refusal>(result) ? std::get<Refusal>(result) : Refusal{};
    }
    // The fields are, in order, the Authorization header, the guest id, the requested name and the
    // address.
    static ConnectRequest account(std::string token, std::string name = "") {
        return {"Bearer " + token, "", std::move(name), ""};
    }
    static ConnectRequest guest(std::string id = "", std::string name = "") {
        return {std::nullopt, std::move(id), std::move(name), ""};
    }
};

TEST_F(RegistryTest, NewGuestGetsRandomNameUnguessableIdAndExpiry) {
    auto a = granted(guest());
    auto b = granted(guest());
    EXPECT_TRUE(wellFormedGuestID(a.guestID));
    EXPECT_NE(a.guestID, b.guestID);
    EXPECT_NE(a.name, b.name);
    EXPECT_TRUE(a.user.empty());
    ASSERT_TRUE(a.expires);
    EXPECT_EQ(*a.expires, now + kTTL);
    // A fresh grant is live at once, under the id of the new connection.
    EXPECT_EQ(registry.Lookup(a.name, now).kind, Route::live);
    EXPECT_EQ(registry.Lookup(a.name, now).id, a.id);
}

TEST_F(RegistryTest, GuestAskingForANameOnItsFirstConnectionGetsARandomOne) {
    auto g = granted(guest("", "myapp"));
    EXPECT_NE(g.name, "myapp");
}

TEST_F(RegistryTest, GuestReconnectKeepsNameAndExpiry) {
    auto first = granted(guest());
    // Still live (the drop is not noticed yet): the new connection takes over.
    auto again = granted(guest(first.guestID, first.name));
    EXPECT_EQ(again.name, first.name);
    // `replaced` holds the id of the live connection that was taken over, and it is 0 when nothing
    // live was replaced.
    EXPECT_EQ(again.replaced, first.id);
    EXPECT_EQ(again.expires, first.expires);
    // Dropped, back within the grace period.
    registry.Release(again.id, now);
    // This is 1m59s after the release, one second inside the 2-minute grace period.
    now += kGrace - 1s;
    auto third = granted(guest(first.guestID, first.name));
    EXPECT_EQ(third.name, first.name);
    EXPECT_EQ(third.replaced, 0u);
}

TEST_F(RegistryTest, ExpiredGuestIsRefusedWith410AndItsNameIsFree) {
    auto g = granted(guest());
    registry.Expire(g.guestID, now);
    EXPECT_EQ(refused(guest(g.guestID, g.name)).status, 410);
    // Expiring a guest frees its name at once, without waiting for the grace period.
    EXPECT_EQ(registry.Lookup(g.name, now).kind, Route::unknown);
}

TEST_F(RegistryTest, GuestIsRefusedOnceItsTimeHasPassedEvenWhileAway) {
    auto g = granted(guest());
    registry.Release(g.id, now);
    // Reaching exactly the TTL counts as expired, even though the guest is not connected.
    now += kTTL;
    EXPECT_EQ(registry.Lookup(g.name, now).kind, Route::unknown);
    auto refusal = refused(guest(g.guestID));
    EXPECT_EQ(refusal.status, 410);
    EXPECT_NE(refusal.message.find("expired"), std::string::npos);
}

TEST_F(RegistryTest, UnknownGuestIdIsAdoptedWithItsNameAfterARestart) {
    // The registry has never seen this well-formed id, as after a restart. It is taken as it is,
    // with its requested name and a full TTL counted from now.
    std::string id(32, 'a');
    auto g = granted(guest(id, "oldname"));
    EXPECT_EQ(g.guestID, id);
    EXPECT_EQ(g.name, "oldname");
    EXPECT_EQ(g.expires, now + kTTL);
}

TEST_F(RegistryTest, MalformedGuestIdIsReplacedAndCannotPickAName) {
    auto g = granted(guest("not-an-id", "chosen"));
    EXPECT_TRUE(wellFormedGuestID(g.guestID));
    EXPECT_NE(g.name, "chosen");
}

TEST_F(RegistryTest, AdoptedGuestIdCannotTakeAHeldName) {
    auto alice = granted(account("tok-alice", "shop"));
    // An adopted id asking for a name held by someone else gets a random name, and the holder
    // keeps it.
    auto g = granted(guest(std::string(32, 'b'), "shop"));
    EXPECT_NE(g.name, "shop");
    EXPECT_EQ(registry.Lookup("shop", now).id, alice.id);
}

TEST_F(RegistryTest, AccountGetsItsChosenName) {
    auto a = granted(account("tok-alice", "shop"));
    EXPECT_EQ(a.name, "shop");
    EXPECT_EQ(a.user, "alice");
    EXPECT_TRUE(a.guestID.empty());
    EXPECT_FALSE(a.expires);
}

TEST_F(RegistryTest, AccountWithoutNameGetsARandomOne) {
    auto a = granted(account("tok-alice"));
    EXPECT_FALSE(a.name.empty());
    EXPECT_EQ(a.user, "alice");
}

TEST_F(RegistryTest, Refusals) {
    struct Case {
        const char* what;
        ConnectRequest request;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"unknown token", account("nope", "shop"), 401, "invalid token"},
        {"empty bearer", {"Bearer ", "", "shop", ""}, 401, "invalid token"},
        {"other scheme", {"Basic tok-alice", "", "shop", ""}, 401, "invalid token"},
        {"bad name", account("tok-alice", "my_app"), 400,
         "invalid name \"my_app\": use a-z, 0-9 and '-' (it becomes part of the URL)"},
        {"upper case", account("tok-alice", "Shop"), 400,
         "invalid name \"Shop\": use a-z, 0-9 and '-' (it becomes part of the URL)"},
        {"reserved", account("tok-alice", "www"), 400, "the name \"www\" is reserved"},
        {"reserved here", account("tok-alice", "billing"), 400, "the name \"billing\" is reserved"},
        {"control bytes", account("tok-alice", "a\r\nb"), 400,
         "invalid name \"a\\x0d\\x0ab\": use a-z, 0-9 and '-' (it becomes part of the URL)"},
    };
    for (const auto& c : cases) {
        auto r = refused(c.request);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.message, c.message) << c.what;
    }
}

TEST_F(RegistryTest, NameOfAnotherOwnerIsRefusedWith403UntilItsGraceEnds) {
    auto alice = granted(account("tok-alice", "shop"));
    auto live = refused(account("tok-bob", "shop"));
    EXPECT_EQ(live.status, 403);
    EXPECT_EQ(live.message, "the name \"shop\" is taken");
    registry.Release(alice.id, now);
    // Inside the grace period the name still belongs to alice. At exactly kGrace it becomes free
    // for bob.
    EXPECT_EQ(refused(account("tok-bob", "shop")).status, 403);
    now += kGrace;
    EXPECT_EQ(granted(account("tok-bob", "shop")).user, "bob");
}

TEST_F(RegistryTest, SameAccountTakesOverItsLiveName) {
    auto first = granted(account("tok-alice", "shop"));
    auto second = granted(account("tok-alice", "shop"));
    EXPECT_EQ(second.replaced, first.id);
    EXPECT_EQ(registry.Lookup("shop", now).id, second.id);
    // The stale connection's end must not release the new holder's name.
    registry.Release(first.id, now);
    EXPECT_EQ(registry.Lookup("shop", now).kind, Route::live);
}

TEST_F(RegistryTest, LookupTellsLiveGoneAndUnknown) {
    auto a = granted(account("tok-alice", "shop"));
    EXPECT_EQ(registry.Lookup("shop", now).kind, Route::live);
    EXPECT_EQ(registry.Lookup("other", now).kind, Route::unknown);
    registry.Release(a.id, now);
    EXPECT_EQ(registry.Lookup("shop", now).kind, Route::gone);
    // The gone state lasts less than kGrace, so at release time plus kGrace the name is unknown.
    EXPECT_EQ(registry.Lookup("shop", now + kGrace).kind, Route::unknown);
}

TEST_F(RegistryTest, TunnelsPerAddressAreLimited) {
    ConnectRequest g = guest();
    g.addr = "10.0.0.7";
    granted(g);
    granted(g);
    auto third = granted(g);
    auto over = refused(g);
    EXPECT_EQ(over.status, 429);
    EXPECT_EQ(over.message, "too many tunnels from your address (at most 3)");
    ConnectRequest other = guest();
    other.addr = "10.0.0.8";
    granted(other);
    // A takeover at the limit replaces, it does not add.
    ConnectRequest back = guest(third.guestID, third.name);
    back.addr = "10.0.0.7";
    EXPECT_EQ(granted(back).replaced, third.id);
    // A dropped tunnel no longer counts.
    registry.Release(registry.Lookup(third.name, now).id, now);
    granted(g);
}

TEST(RegistryUnlimited, ZeroMeansNoLimit) {
    // A limit of 0 turns the per-address check off, so 50 guests from one address are all granted.
    Registry registry{testAccounts(), {kTTL, kGrace, 0, {}}};
    TimePoint now{};
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(std::holds_alternative<Grant>(registry.Admit({std::nullopt, "", "", "1.2.3.4"}, now)));
    }
}

}  // namespace
}  // namespace server
