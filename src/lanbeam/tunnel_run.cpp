/*
 * Drives a tunnel's life. run calls session in a loop until the RunContext is done, waiting
 * between attempts with a back-off that doubles from 1 s up to 30 s and resets to 1 s after a
 * session that was established. session races the WebSocket dial against a stop and turns a
 * refused handshake into a SessionResult. It then starts a skein server session over the
 * connection, prints the banner and expiry from the response headers, and spawns a handler for
 * each accepted stream. The Client is shared across sessions: the guest id, the assigned name and
 * the expiry timer carry over to reconnects, and a watch coroutine closes the session when the run
 * stops.
 */
#include "lanbeam/tunnel_run.h"

#include <cstdio>
#include <ctime>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lanbeam/console.h"
#include "lanbeam/duration_text.h"
#include "lanbeam/expiry.h"
#include "lanbeam/relay.h"
#include "lanbeam/text.h"
#include "skein/session.h"
#include "skein/stream.h"

namespace lanbeam {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// Cap for nextBackoff: 1, 2, 4, 8, 16 s, then 30 s for every later wait.
constexpr auto maxBackoff = 30s;

skein::Config sessionConfig() {
    auto config = skein::DefaultConfig();
    // Keep-alives every 20 s; the multiplexer's log output is thrown away.
    config.KeepAliveInterval = 20s;
    config.LogOutput = skein::DiscardOutput();
    return config;
}

// The assigned name: after the first "://", up to the first ".".
void takeAssignedName(Client& client, const std::string& url) {
    auto scheme = url.find("://");
    // A URL without "://" leaves client.assigned as it was.
    if (scheme == std::string::npos) {
        return;
    }
    auto rest = url.substr(scheme + 3);
    client.assigned = rest.substr(0, rest.find('.'));
}

asio::awaitable<void> warnBeforeExpiry(std::shared_ptr<asio::steady_timer> timer, std::string site) {
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    // A cancelled timer completes with an error, so no warning is printed.
    if (!ec) {
        printOut("\n  1 minute left on this guest link. Log in at " + site + " for a permanent name.\n\n");
    }
}

void printExpiry(Client& client, const std::string& expires, bool warn, asio::any_io_executor ex) {
    auto at = parseRFC3339(expires);
    // An absent or unparsable X-Tunnel-Expires header prints no expiry line and sets no warning.
    if (!at) {
        return;
    }
    auto now = client.now();
    std::time_t t = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(*at));
    std::tm local = *std::localtime(&t);  // one thread: the shared buffer is safe
    char line[96];
    // snprintf cuts the line to fit the 96-byte buffer.
    std::snprintf(line, sizeof line, "  Expires     %02d:%02d (in %lld min)\n", local.tm_hour, local.tm_min,
                  static_cast<long long>(minutesLeft(*at, now)));
    printOut(line);
    // The warning is armed only when the caller allows it and warningDelay gives a value for this
    // moment.
    if (!warn || !warningDelay(*at, now)) {
        return;
    }
    auto delay = warningDelay(*at, client.now());  // counted from a fresh reading
    // The delay is read again from a fresh clock reading, and an empty result falls back to zero.
    auto timer = std::make_shared<asio::steady_timer>(ex, delay.value_or(std::chrono::nanoseconds(0)));
    // Stored in the client so later sessions see that a warning was set; the coroutine also holds
    // it through the shared pointer.
    client.expiry = timer;
    asio::co_spawn(ex, warnBeforeExpiry(timer, client.site), asio::detached);
}

// Closes the session when the run is stopped, or ends with the session.
asio::awaitable<void> watch(std::shared_ptr<skein::Session> sess, RunContext& ctx) {
    // Whichever ends first, the stop or the session, the session is closed afterwards.
    co_await (ctx.wait() || sess->Wait());
    co_await sess->Close();
}

}  // namespace

HeaderList tunnelHeaders(const Client& client) {
    HeaderList headers;
    // Fields are added in this order, and each optional one only when its value is non-empty.
    if (!client.token.empty()) {
        headers.emplace_back("Authorization", "Bearer " + client.token);
    }
    if (!client.guestID.empty()) {
        headers.emplace_back("X-Tunnel-Guest", client.guestID);
    }
    headers.emplace_back("X-Tunnel-Port", std::to_string(client.port));
    headers.emplace_back("X-Tunnel-Version", LANBEAM_VERSION);
    if (!client.subdomain.empty()) {
        headers.emplace_back("X-Tunnel-Subdomain", client.subdomain);
    }
    return headers;
}

SessionResult classifyRefusal(const HandshakeResponse& response) {
    std::string message(trimSpace(response.body));
    if (message.empty()) {
        message = response.statusText();
    }
    switch (response.status) {
    // These statuses stop the run; the message is the trimmed body or, if that is empty, the
    // status text.
    case 400: case 401: case 403: case 410: case 429:
        return {false, message, true};
    default:
        return {false, message, false};
    }
}

std::chrono::nanoseconds nextBackoff(std::chrono::nanoseconds backoff) {
    // Example: 16 s doubles to 32 s, which is capped to 30 s.
    return std::min<std::chrono::nanoseconds>(backoff * 2, maxBackoff);
}

asio::awaitable<SessionResult> session(std::shared_ptr<Client> client, RunContext& ctx) {
    auto ex = co_await asio::this_coro::executor;
    // If the dial is still pending when a stop arrives, the dial is abandoned and the variant
    // holds the stop.
    auto raced = co_await (dialWebSocket(client->connectURL, tunnelHeaders(*client), client->handshakeLimit) || ctx.wait());
    if (raced.index() == 1) {
        co_return SessionResult{false, "stopped", false};
    }
    auto dial = std::move(std::get<0>(raced));
    if (!dial.conn) {
        // No response means the dial failed before an answer; a 101 without a connection means the
        // upgrade was accepted but not completed. Neither is a refusal, so both are retried.
        if (!dial.response || dial.response->status == 101) {
            co_return SessionResult{false, dial.error, false};
        }
        co_return classifyRefusal(*dial.response);
    }
    const auto& response = *dial.response;

    auto [ec, sess] = skein::Session::Server(dial.conn, sessionConfig());
    if (ec) {
        // The WebSocket is closed here because no session took it over.
        co_await dial.conn->Close();
        co_return SessionResult{false, ec.message(), false};
    }
    // Runs alongside the accept loop so a stop closes the session.
    asio::co_spawn(ex, watch(sess, ctx), asio::detached);

    auto url = response.header("X-Tunnel-Url");
    takeAssignedName(*client, url);
    // Taken before guestID is overwritten below: a warning is allowed on the first guest session
    // or while no expiry timer exists yet.
    bool warn = client->guestID.empty() || !client->expiry;
    if (auto guest = response.header("X-Tunnel-Guest"); !guest.empty()) {
        client->guestID = guest;
    }
    printOut("\n  lanbeam  online  as " + response.header("X-Tunnel-User") + "\n\n  Forwarding  " + url +
             "  ->  http://" + client->target + "\n");
    printExpiry(*client, response.header("X-Tunnel-Expires"), warn, ex);
    if (auto note = response.header("X-Tunnel-Notice"); !note.empty()) {
        printOut("  Note        " + note + "\n");
    }
    printOut("\n");

    for (;;) {
        // The loop ends at the first accept error, which includes the session being closed.
        auto [aec, stream] = co_await sess->AcceptStream();
        if (aec) {
            break;
        }
        // Each stream is served in its own coroutine, so one slow stream does not hold up
        // accepting others.
        asio::co_spawn(ex, handle(client, stream), asio::detached);
    }
    co_await sess->Close();
    co_return SessionResult{true, "session closed", false};
}

asio::awaitable<void> run(std::shared_ptr<Client> client, RunContext& ctx) {
    std::chrono::nanoseconds backoff = 1s;
    while (!ctx.done()) {
        auto result = co_await session(client, ctx);
        // A stop during a session ends the loop without logging it as a lost connection.
        if (ctx.done()) {
            break;
        }
        // After the first established session the assigned name is asked for explicitly, so a
        // reconnect keeps the same name.
        if (result.established && client->subdomain.empty() && !client->assigned.empty()) {
            client->subdomain = client->assigned;
        }
        // A fatal refusal is passed to logFatal rather than to the retry message.
        if (result.fatal) {
            logFatal("error: " + result.error);
        }
        if (result.established) {
            logMessage("connection lost (" + result.error + "), reconnecting...");
            // After an established session the wait restarts at 1 s; it becomes 2 s below for the
            // next attempt.
            backoff = 1s;
        } else {
            logMessage("cannot connect (" + result.error + "), retrying in " + durationText(backoff));
        }
        // The client's pause hook, when set, replaces the context's sleep.
        if (client->pause) {
            co_await client->pause(backoff);
        } else {
            co_await ctx.sleep(backoff);
        }
        backoff = nextBackoff(backoff);
    }
    // A non-empty closedBy means the service ended the tunnel; a guest also gets a hint about
    // getting a new link.
    if (!client->closedBy.empty()) {
        std::string end = "\n  tunnel closed: " + client->closedBy + "\n";
        if (!client->guestID.empty()) {
            end += "  run the same command again for a new link, or log in at " + client->site +
                   " for a permanent one\n";
        }
        printOut(end);
    } else {
        printOut("\nbye\n");
    }
}

}  // namespace lanbeam
