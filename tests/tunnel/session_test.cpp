// The tunnel client in the test's own process against the service stand-in on
// loopback, which runs the other side of the multiplexer: handshakes,
// refusals, back-off, reconnection, banner, expiry, and the ways a run ends.
#include <ctime>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "lanbeam/client.h"
#include "lanbeam/tunnel_run.h"
#include "tunnel/tunnel_rig.h"
#include "tunnel/tunnel_service.h"

namespace tunneltest {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Expected word for word in a guest's closing hint, so the client must print this value unchanged.
const std::string site = "https://lanbeam.test";

// A run of the tunnel client against a service, with recorded pauses.
struct Run {
    // Shared with the run coroutine; tests read fields such as expiry from it while the run is
    // still going.
    std::shared_ptr<lanbeam::Client> client;
    // Held here so that the stop callback's raw pointer stays valid for as long as this Run
    // exists.
    std::unique_ptr<lanbeam::RunContext> ctx;
    // Each requested wait, in the order asked for: the back-off tests compare this list against an
    // exact sequence.
    std::vector<std::chrono::nanoseconds> pauses;
    // Set by the completion handler whether the run returned or threw.
    bool ended = false;
};

using Configure = std::function<void(lanbeam::Client&)>;

// Pauses are recorded and end at once; configure may change that and the
// rest before the run starts.
std::shared_ptr<Run> startRun(asio::any_io_executor ex, const TunnelService& service,
                              const Configure& configure = {}) {
    // Made shared because the completion handler captures it, which keeps the Run and its context
    // alive until the run coroutine finishes, even after the test drops its own pointer.
    auto run = std::make_shared<Run>();
    run->ctx = std::make_unique<lanbeam::RunContext>(ex);
    auto& c = run->client = std::make_shared<lanbeam::Client>();
    c->connectURL = service.connectURL();
    c->port = 3000;
    c->target = "127.0.0.1:3000";
    c->site = site;
    c->stop = [ctx = run->ctx.get()](std::string cause) { ctx->stop(std::move(cause)); };
    // A pause is recorded and then gives up the thread for one post only, so other tasks on the
    // executor, such as the service, can move on but no real time passes. A capped back-off of
    // several 30 s waits therefore finishes in milliseconds.
    c->pause = [r = run.get()](std::chrono::nanoseconds d) -> asio::awaitable<void> {
        r->pauses.push_back(d);
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    };
    // Called after the defaults and before the spawn, so it can override any of them, for example
    // clearing pause to get real timers.
    if (configure) {
        configure(*c);
    }
    // The exception is ignored; only the fact that the run ended is kept, for stopAndWait and the
    // close tests.
    asio::co_spawn(ex, lanbeam::run(c, *run->ctx), [run](std::exception_ptr) { run->ended = true; });
    return run;
}

// Checks cond before each 5 ms sleep, so a condition that already holds returns true without
// waiting. False comes only after now has passed the deadline, so a 5 s limit allows about a
// thousand checks.
asio::awaitable<bool> eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) co_return false;
        co_await sleepFor(5ms);
    }
    co_return true;
}

// EXPECT rather than CO_ASSERT: a run that never ends is reported, but the body still goes on to
// its own checks.
asio::awaitable<void> stopAndWait(Run& run) {
    run.ctx->stop("test over");
    EXPECT_TRUE(co_await eventually([&] { return run.ended; }));
}

// "15:04" in the local time zone.
std::string localHourMinute(std::chrono::system_clock::time_point t) {
    // to_time_t drops the sub-second part, so the minute shown matches what the client derives
    // from a whole-second expiry.
    std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm local = *std::localtime(&seconds);  // the tests run on one thread
    // Eight bytes hold "HH:MM" and its terminating NUL.
    char text[8];
    std::strftime(text, sizeof text, "%H:%M", &local);
    return text;
}

// Whole seconds in UTC with a Z suffix, the form the expiry header carries; to_time_t truncates
// any fraction.
std::string rfc3339(std::chrono::system_clock::time_point t) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm utc = *std::gmtime(&seconds);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// The wait doubles from 1 s and is capped at 30 s: 1, 2, 4, 8, 16, then 32 becomes 30, and stays
// 30. Seven refusals give seven waits before the eighth handshake is accepted.
TEST(Session, FailuresBackOffUpToThirtySecondsThenConnect) {
    CaptureStdout();
    CaptureStderr();
    std::vector<std::chrono::nanoseconds> pauses;
    run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        TunnelService service(ex);
        // Handshakes 0 to 6 are refused; handshake 7 gets the accepting answer.
        std::vector<Answer> answers(7, refuse(503, "Service Unavailable"));
        answers.push_back(accept({{"X-Tunnel-Url", "https://calm-owl.lanbeam.test"}}));
        service.script(answers);
        auto r = startRun(ex, service);
        EXPECT_TRUE(co_await service.tunnel());
        co_await stopAndWait(*r);
        // Copied out because r does not survive the body, while the checks run after run()
        // returns.
        pauses = r->pauses;
    });
    using namespace std::chrono;
    EXPECT_EQ(pauses, (std::vector<nanoseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
    std::string err = GetCapturedStderr();
    EXPECT_EQ(err,
              "cannot connect (503 Service Unavailable), retrying in 1s\n"
              "cannot connect (503 Service Unavailable), retrying in 2s\n"
              "cannot connect (503 Service Unavailable), retrying in 4s\n"
              "cannot connect (503 Service Unavailable), retrying in 8s\n"
              "cannot connect (503 Service Unavailable), retrying in 16s\n"
              "cannot connect (503 Service Unavailable), retrying in 30s\n"
              "cannot connect (503 Service Unavailable), retrying in 30s\n");
    // The name after "as" is blank because the accepting answer carries no user field.
    EXPECT_EQ(GetCapturedStdout(),
              "\n  lanbeam  online  as \n\n  Forwarding  https://calm-owl.lanbeam.test  ->  http://127.0.0.1:3000\n"
              "\n\nbye\n");
}

// Fatal statuses are 400, 401, 403, 410 and 429; 404, 500 and 503 are retried. The message is the
// response body with surrounding whitespace trimmed when it is not blank, otherwise "status
// reason"; for example " \t name taken \r\n" becomes "name taken".
TEST(Session, RefusalsAreFatalOrRetriedByStatus) {
    struct Case {
        Answer answer;
        bool fatal;
        std::string message;
    };
    const Case cases[] = {
        {refuse(401, "Unauthorized", "invalid token\n"), true, "invalid token"},
        {refuse(400, "Bad Request"), true, "400 Bad Request"},
        {refuse(403, "Forbidden", " \t name taken \r\n"), true, "name taken"},
        {refuse(410, "Gone", "gone"), true, "gone"},
        {refuse(429, "Too Many Requests"), true, "429 Too Many Requests"},
        {refuse(503, "Service Unavailable"), false, "503 Service Unavailable"},
        {refuse(404, "Not Found", "no such endpoint"), false, "no such endpoint"},
        {refuse(500, "Oops"), false, "500 Oops"},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh io_context and service, so nothing carries over between cases.
        run([&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            TunnelService service(ex);
            service.script({c.answer});
            lanbeam::RunContext ctx(ex);
            auto client = std::make_shared<lanbeam::Client>();
            client->connectURL = service.connectURL();
            client->port = 3000;
            // One call to session makes a single attempt with no retry loop and no pauses, and
            // returns how it went instead of printing it.
            auto result = co_await lanbeam::session(client, ctx);
            EXPECT_FALSE(result.established);
            EXPECT_EQ(result.fatal, c.fatal) << c.answer.status;
            EXPECT_EQ(result.error, c.message);
        });
    }
}

TEST(Session, LostConnectionWaitsOneSecondThenBacksOff) {
    CaptureStdout();
    CaptureStderr();
    std::vector<std::chrono::nanoseconds> pauses;
    run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        TunnelService service(ex);
        // Handshakes: 0 accepted, 1 and 2 refused, 3 accepted. The last one becomes session index
        // 1, because refused handshakes create no session.
        service.script({accept(), refuse(502, "Bad Gateway"), refuse(502, "Bad Gateway"), accept()});
        auto r = startRun(ex, service);
        CO_ASSERT(co_await service.tunnel(0));
        co_await service.drop();
        EXPECT_TRUE(co_await service.tunnel(1));
        co_await stopAndWait(*r);
        pauses = r->pauses;
    });
    using namespace std::chrono;
    // The wait after a lost connection is 1 s, and the refusals that follow keep doubling from
    // there, giving 2 s and then 4 s.
    EXPECT_EQ(pauses, (std::vector<nanoseconds>{1s, 2s, 4s}));
    // The 1 s wait after the loss is announced without a number; only the refusals state their
    // wait.
    EXPECT_EQ(GetCapturedStderr(),
              "connection lost (session closed), reconnecting...\n"
              "cannot connect (502 Bad Gateway), retrying in 2s\n"
              "cannot connect (502 Bad Gateway), retrying in 4s\n");
    std::string out = GetCapturedStdout();
    EXPECT_EQ(linesOf(out).size(), 12u) << out;  // two banners of five lines, then bye
}

TEST(Session, ReconnectionAnnouncesTheGuestIdAndTheAssignedName) {
    CaptureStdout();
    CaptureStderr();
    std::vector<Handshake> handshakes;
    run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        TunnelService service(ex);
        // The first answer gives a guest id and a URL. The second answers with an empty guest id,
        // and the third has no fields at all.
        service.script({accept({{"X-Tunnel-Url", "https://quiet-fox.lanbeam.test"}, {"X-Tunnel-Guest", "g-42"}}),
                        accept({{"X-Tunnel-Url", "https://quiet-fox.lanbeam.test"}, {"X-Tunnel-Guest", ""}}),
                        accept()});
        auto r = startRun(ex, service);
        CO_ASSERT(co_await service.tunnel(0));
        co_await service.drop();
        CO_ASSERT(co_await service.tunnel(1));
        co_await service.drop();
        CO_ASSERT(co_await service.tunnel(2));
        co_await stopAndWait(*r);
        handshakes = service.handshakes();
    });
    // Capture is ended even though the output is not checked, so it does not run on into the next
    // test.
    GetCapturedStdout();
    GetCapturedStderr();
    ASSERT_EQ(handshakes.size(), 3u);
    // The first handshake carries none of the identity fields: no guest id, no requested name and
    // no token.
    EXPECT_TRUE(handshakes[0].head.starts_with("GET /_tunnel/connect HTTP/1.1\r\n"));
    EXPECT_FALSE(handshakes[0].has("X-Tunnel-Guest"));
    EXPECT_FALSE(handshakes[0].has("X-Tunnel-Subdomain"));
    EXPECT_FALSE(handshakes[0].has("Authorization"));
    EXPECT_EQ(handshakes[0].field("X-Tunnel-Port"), "3000");
    EXPECT_EQ(handshakes[0].field("X-Tunnel-Version"), "0.2.0");
    for (std::size_t i : {1u, 2u}) {  // an empty guest answer keeps the stored id
        EXPECT_EQ(handshakes[i].field("X-Tunnel-Guest"), "g-42") << i;
        // The name sent back is the first label of the host in the tunnel URL.
        EXPECT_EQ(handshakes[i].field("X-Tunnel-Subdomain"), "quiet-fox") << i;
    }
}

TEST(Session, TokenAndRequestedNameAreSentFromTheStart) {
    CaptureStdout();
    CaptureStderr();
    std::vector<Handshake> handshakes;
    run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        TunnelService service(ex);
        // The answer names a different host to show that it does not replace the requested name. A
        // single scripted answer is reused for every later handshake.
        service.script({accept({{"X-Tunnel-Url", "https://other.lanbeam.test"}})});
        auto r = startRun(ex, service, [](lanbeam::Client& c) {
            c.token = "s3cret";
            c.subdomain = "my-app";
        });
        CO_ASSERT(co_await service.tunnel(0));
        co_await service.drop();
        CO_ASSERT(co_await service.tunnel(1));
        co_await stopAndWait(*r);
        handshakes = service.handshakes();
    });
    GetCapturedStdout();
    GetCapturedStderr();
    ASSERT_EQ(handshakes.size(), 2u);
    for (const auto& h : handshakes) {
        EXPECT_EQ(h.field("Authorization"), "Bearer s3cret");
        EXPECT_EQ(h.field("X-Tunnel-Subdomain"), "my-app");  // the requested name stays
    }
}

TEST(Session, AssignedNameComesFromTheTunnelURL) {
    struct Case {
        std::string url;
        std::string name;  // asked for on the next connection; "" for none
    };
    // Only the first host label is asked for later: a one-label host is taken whole, and text that
    // does not parse as a URL gives no name at all.
    const Case cases[] = {
        {"https://brave-elk.lanbeam.test", "brave-elk"},
        {"https://localhost", "localhost"},
        {"not a url", ""},
    };
    for (const auto& c : cases) {
        CaptureStdout();
        CaptureStderr();
        std::vector<Handshake> handshakes;
        run([&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            TunnelService service(ex);
            // The one answer is also given to the second handshake, since the service repeats its
            // last answer.
            service.script({accept({{"X-Tunnel-Url", c.url}})});
            auto r = startRun(ex, service);
            CO_ASSERT(co_await service.tunnel(0));
            co_await service.drop();
            CO_ASSERT(co_await service.tunnel(1));
            co_await stopAndWait(*r);
            handshakes = service.handshakes();
        });
        GetCapturedStdout();
        GetCapturedStderr();
        ASSERT_EQ(handshakes.size(), 2u);
        EXPECT_EQ(handshakes[1].field("X-Tunnel-Subdomain"), c.name) << c.url;
        // Needed because field returns "" for a missing field as well as for an empty one; this
        // checks that the field is left out, not sent empty.
        EXPECT_EQ(handshakes[1].has("X-Tunnel-Subdomain"), !c.name.empty()) << c.url;
    }
}

TEST(Session, BannerShowsUserLinkTargetAndNote) {
    CaptureStdout();
    run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        TunnelService service(ex);
        // The lower-case user field still appears in the banner, so field names are matched
        // without regard to case. The notice shows as a Note line. An expiry that is not a time
        // prints no Expires line.
        service.script({accept({{"x-tunnel-user", "ann@example.com"},
                                {"X-Tunnel-Url", "https://ann.lanbeam.test"},
                                {"X-Tunnel-Notice", "maintenance at 22:00"},
                                {"X-Tunnel-Expires", "soon"}})});
        auto r = startRun(ex, service);
        CO_ASSERT(co_await service.tunnel(0));
        co_await stopAndWait(*r);
        // No warning timer is set: this answer has no guest id, and its expiry text is not a time.
        EXPECT_EQ(r->client->expiry, nullptr);
    });
    EXPECT_EQ(GetCapturedStdout(),
              "\n  lanbeam  online  as ann@example.com\n\n"
              "  Forwarding  https://ann.lanbeam.test  ->  http://127.0.0.1:3000\n"
              "  Note        maintenance at 22:00\n\n"
              "\nbye\n");
}

TEST(Session, ExpiryLineAndGuestWarningFollowTheRemainingTime) {
    using namespace std::chrono;
    // Cut to whole seconds so that the RFC 3339 text round-trips exactly and the client's clock
    // returns the same instant.
    const auto now = time_point_cast<seconds>(std::chrono::system_clock::now());
    struct Case {
        seconds ahead;
        std::string inText;
        std::optional<seconds> warnAfter;
    };
    // Minutes are rounded half away from zero: 600 s gives 10, 89 s gives 1, 90 s gives 2, and
    // -150 s gives -3. Where a warning timer exists it fires one minute before expiry: 600 s gives
    // 540 s and 90 s gives 30 s. No timer is set for 89 s or for a time already past.
    const Case cases[] = {
        {600s, "(in 10 min)", 540s},
        {89s, "(in 1 min)", std::nullopt},
        {90s, "(in 2 min)", 30s},
        {-150s, "(in -3 min)", std::nullopt},
    };
    for (const auto& c : cases) {
        CaptureStdout();
        run([&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            TunnelService service(ex);
            service.script({accept({{"X-Tunnel-Guest", "g-1"}, {"X-Tunnel-Expires", rfc3339(now + c.ahead)}})});
            // Inside this lambda c is the client, not the case; its clock is pinned to now, so the
            // remaining time is computed exactly.
            auto r = startRun(ex, service, [&](lanbeam::Client& c) { c.now = [&] { return now; }; });
            CO_ASSERT(co_await service.tunnel(0));
            // Gives the client time to arm its timer after it prints the banner.
            co_await sleepFor(10ms);
            auto& timer = r->client->expiry;
            EXPECT_EQ(timer != nullptr, c.warnAfter.has_value()) << c.ahead.count();
            if (timer && c.warnAfter) {
                // The timer counts on the steady clock, so a little real time has already passed;
                // the 2 s window below allows for that.
                auto left = timer->expiry() - steady_clock::now();
                EXPECT_LE(left, *c.warnAfter);
                EXPECT_GT(left, *c.warnAfter - 2s);
            }
            co_await stopAndWait(*r);
        });
        // The Expires line shows the local hour and minute of the expiry, followed by the rounded
        // remaining time.
        std::string line = "  Expires     " + localHourMinute(now + c.ahead) + " " + c.inText + "\n";
        EXPECT_NE(GetCapturedStdout().find(line), std::string::npos) << line;
    }
}

TEST(Session, GuestGetsOneWarningTimerPerRun) {
    CaptureStdout();
    CaptureStderr();
    run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Uses the real clock, so the remaining time is a little under ten minutes.
        auto expires = rfc3339(std::chrono::system_clock::now() + std::chrono::minutes(10));
        TunnelService service(ex);
        service.script({accept({{"X-Tunnel-Guest", "g-7"}, {"X-Tunnel-Expires", expires}})});
        auto r = startRun(ex, service);
        CO_ASSERT(co_await service.tunnel(0));
        co_await sleepFor(10ms);
        // Holding this shared_ptr keeps the first timer alive, so a new timer could not take its
        // address and pass the equality check below.
        auto first = r->client->expiry;
        CO_ASSERT(first);
        co_await service.drop();
        CO_ASSERT(co_await service.tunnel(1));
        co_await sleepFor(10ms);
        // The reconnection prints a second banner but reuses the timer instead of arming another.
        EXPECT_EQ(r->client->expiry, first);
        co_await stopAndWait(*r);
    });
    std::string out = GetCapturedStdout();
    GetCapturedStderr();
    EXPECT_EQ(linesOf(out).size(), 14u) << out;  // two banners with expiry lines, then bye
}

TEST(Session, CloseMessageEndsTheRunWithItsReason) {
    struct Case {
        std::string line;
        Fields fields;
        std::string end;
    };
    // The explicit lengths are needed because each line starts with a NUL byte, which would end a
    // string built from a plain literal. A guest closed with a reason also gets a hint naming the
    // site; a plain user sees only the reason; a blank reason ends like an ordinary stop. A bare
    // LF ending is accepted as well as CRLF.
    const Case cases[] = {
        {std::string("\0tunnel-close expired\r\n", 23), {{"X-Tunnel-Guest", "g-9"}},
         "\n  tunnel closed: expired\n  run the same command again for a new link, or log in at " + site +
             " for a permanent one\n"},
        {std::string("\0tunnel-close expired\n", 22), {}, "\n  tunnel closed: expired\n"},
        {std::string("\0tunnel-close  \r\n", 17), {{"X-Tunnel-Guest", "g-9"}}, "\nbye\n"},
    };
    for (const auto& c : cases) {
        CaptureStdout();
        CaptureStderr();
        int handshakes = 0;
        run([&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            TunnelService service(ex);
            service.script({accept(c.fields)});
            auto r = startRun(ex, service);
            CO_ASSERT(co_await service.tunnel(0));
            auto stream = co_await service.openWith(c.line);
            CO_ASSERT(stream);
            // No stopAndWait here: the close message alone must end the run.
            EXPECT_TRUE(co_await eventually([&] { return r->ended; }));
            handshakes = static_cast<int>(service.handshakes().size());
        });
        std::string out = GetCapturedStdout();
        EXPECT_TRUE(out.ends_with(c.end)) << out;
        EXPECT_EQ(GetCapturedStderr(), "");
        // Exactly one handshake: a close message never leads to a reconnection.
        EXPECT_EQ(handshakes, 1);
    }
}

TEST(Session, StopDuringTheDialEndsAtOnce) {
    CaptureStdout();
    CaptureStderr();
    run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        TunnelService service(ex);
        // A silent answer reads the request head and then sends nothing, which leaves the client
        // inside its dial.
        Answer silent;
        silent.silent = true;
        service.script({silent});
        auto r = startRun(ex, service);
        // Waits until the handshake has been counted, so that the stop arrives in the middle of
        // the dial.
        CO_ASSERT(co_await eventually([&] { return service.handshakes().size() == 1; }));
        co_await stopAndWait(*r);
        // Stopping during the dial is not a failure, so no back-off wait is requested and nothing
        // is written to stderr.
        EXPECT_TRUE(r->pauses.empty());
    });
    EXPECT_EQ(GetCapturedStdout(), "\nbye\n");
    EXPECT_EQ(GetCapturedStderr(), "");
}

TEST(Session, HandshakeHasATimeLimit) {
    CaptureStderr();
    run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        TunnelService service(ex);
        Answer silent;
        silent.silent = true;
        service.script({silent, accept()});
        // The first handshake stalls until this 200 ms limit; the client then counts it as a
        // failed dial, waits 1 s (recorded, not real), and the second handshake is accepted as
        // session 0.
        auto r = startRun(ex, service, [](lanbeam::Client& c) { c.handshakeLimit = 200ms; });
        CO_ASSERT(co_await eventually([&] { return service.handshakes().size() == 1; }));
        EXPECT_TRUE(co_await service.tunnel(0));
        co_await stopAndWait(*r);
    });
    std::string err = GetCapturedStderr();
    // Only the start and end of the line are fixed; the dial error text between them comes from
    // the transport.
    EXPECT_TRUE(err.starts_with("cannot connect (failed to WebSocket dial: ")) << err;
    EXPECT_TRUE(err.ends_with("), retrying in 1s\n")) << err;
}

// The one test that waits the real back-off.
TEST(Session, RealBackOffWaitsOneSecondAndStopsAtOnce) {
    CaptureStdout();
    CaptureStderr();
    run(
        [&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            TunnelService service(ex);
            // The one refusal is repeated for every handshake, so the waits keep doubling.
            service.script({refuse(503, "Service Unavailable")});
            auto start = std::chrono::steady_clock::now();
            // A null pause makes the client use real timers for its waits.
            auto r = startRun(ex, service, [](lanbeam::Client& c) { c.pause = nullptr; });
            // The second handshake can only follow the first 1 s wait, which is why it must come
            // between 1 s and 3 s.
            CO_ASSERT(co_await eventually([&] { return service.handshakes().size() == 2; }));
            auto second = std::chrono::steady_clock::now() - start;
            EXPECT_GE(second, 1s);
            EXPECT_LT(second, 3s);
            // The service counts the handshake before the client has read the
            // refusal and announced its next wait: let it get that far.
            asio::steady_timer settle(ex, 300ms);
            co_await settle.async_wait(asio::use_awaitable);
            auto stopAt = std::chrono::steady_clock::now();
            co_await stopAndWait(*r);  // in the middle of the 2 s wait
            // A stop must cut a real wait short instead of letting it run its full 2 s.
            EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 1s);
        },
        10s);
    EXPECT_EQ(GetCapturedStdout(), "\nbye\n");
    EXPECT_EQ(GetCapturedStderr(),
              "cannot connect (503 Service Unavailable), retrying in 1s\n"
              "cannot connect (503 Service Unavailable), retrying in 2s\n");
}

TEST(Session, StreamsAreRelayedThroughTheMultiplexer) {
    CaptureStdout();
    run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // The local app is the forwarding target, so the test sees the raw bytes that arrive from
        // the tunnel.
        RawApp app(ex);
        TunnelService service(ex);
        service.script({accept()});
        auto r = startRun(ex, service, [&](lanbeam::Client& c) { c.target = app.target(); });
        CO_ASSERT(co_await service.tunnel(0));
        const std::string post = "POST /form HTTP/1.1\r\n\r\nname=value";
        auto stream = co_await service.openWith(post);
        CO_ASSERT(stream);
        co_await stream->Close();  // the service has sent the whole request
        auto local = co_await app.accept();
        CO_ASSERT(local);
        EXPECT_EQ(co_await readAll(*local), post);  // ends with the write half-close
        const std::string answer = "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok";
        co_await write(*local, answer);
        co_await local->Close();
        // The service reads until the app's close has travelled back through the stream as end of
        // data.
        EXPECT_EQ(co_await readAll(*stream), answer);
        co_await stopAndWait(*r);
    });
    std::string out = GetCapturedStdout();
    // Each relayed request is logged to stdout with its method and path, and then its response
    // status.
    EXPECT_NE(out.find("  POST   /form"), std::string::npos) << out;
    EXPECT_NE(out.find(" 201  "), std::string::npos) << out;
}

}  // namespace
}  // namespace tunneltest
