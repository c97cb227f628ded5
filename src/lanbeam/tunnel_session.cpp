// One connection to the tunnel service, from the handshake to the end of
// its multiplexer session.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lanbeam/banner.h"
#include "lanbeam/client.h"
#include "lanbeam/console.h"
#include "lanbeam/tunnel_protocol.h"
#include "skein/session.h"
#include "skein/stream.h"

namespace lanbeam {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Closes the session when the run stops; ends with the session otherwise.
asio::awaitable<void> watch(RunContext& ctx, std::shared_ptr<skein::Session> session) {
    // Whichever ends first, the stop or the session, the session is closed after it.
    co_await (ctx.done() || session->Wait());
    co_await session->Close();
}

// Holds a shared pointer to the client so it stays alive while the stream is served.
asio::awaitable<void> serveStream(std::shared_ptr<client> self, std::shared_ptr<skein::Stream> stream) {
    co_await self->handle(std::move(stream));
}

asio::awaitable<void> warnGuest(std::shared_ptr<asio::steady_timer> timer, std::string site) {
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    // A cancelled timer completes with an error and prints nothing.
    if (!ec) {
        printOut(guestWarningText(site));
    }
}

sessionResult refused(const DialResult& dialed) {
    const auto& response = dialed.response;
    // No response, or a 101 without a connection, is a plain retryable error and not a refusal.
    if (!response || response->status == 101) {
        return {false, dialed.error};
    }
    std::string message = refusalMessage(*response);
    // A fatal status is wrapped in fatalError so the caller can tell it apart from a plain string
    // error.
    if (isFatalRefusal(response->status)) {
        return {false, fatalError{message}};
    }
    return {false, message};
}

}  // namespace

// Gives the text of either alternative; only the type tells whether the error is fatal.
std::string errorMessage(const sessionError& err) {
    if (const auto* fatal = std::get_if<fatalError>(&err)) {
        return fatal->message;
    }
    return std::get<std::string>(err);
}

asio::awaitable<sessionResult> client::session(RunContext& ctx) {
    // Rebuilt on every call, so a guest id or subdomain learned earlier is sent on the next
    // connection.
    HeaderList headers = tunnelRequestHeaders({token, guestID, port, subdomain});
    auto dialed = co_await (dialWebSocket(connectURL, std::move(headers), timing.handshakeLimit) || ctx.done());
    // Index 1 means the stop finished before the dial.
    if (dialed.index() == 1) {
        co_return sessionResult{false, std::string("stopped")};
    }
    DialResult& result = std::get<0>(dialed);
    if (!result.conn) {
        co_return refused(result);
    }
    co_return co_await serve(ctx, std::move(result));
}

asio::awaitable<sessionResult> client::serve(RunContext& ctx, DialResult dialed) {
    skein::Config config = skein::DefaultConfig();
    config.KeepAliveInterval = timing.keepAliveInterval;
    config.LogOutput = skein::DiscardOutput();
    auto [startError, session] = skein::Session::Server(dialed.conn, config);
    if (startError) {
        co_await dialed.conn->Close();
        co_return sessionResult{false, startError.message()};
    }
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, watch(ctx, session), asio::detached);
    // Without a response, announce sees an empty HandshakeResponse.
    announce(ex, dialed.response.value_or(HandshakeResponse{}));
    for (;;) {
        auto [ec, stream] = co_await session->AcceptStream();
        if (ec) {
            break;
        }
        // Each stream gets its own coroutine; shared_from_this keeps the client alive while it is
        // served.
        asio::co_spawn(ex, serveStream(shared_from_this(), std::move(stream)), asio::detached);
    }
    co_await session->Close();
    // The session counts as established even though it has now ended.
    co_return sessionResult{true, std::string("session closed")};
}

// Learns the name and guest id, prints the banner, the expiry and the note,
// and sets the guest warning once per run.
void client::announce(asio::any_io_executor ex, const HandshakeResponse& response) {
    std::string url = response.header("X-Tunnel-Url");
    // A URL without "://" leaves the previous assigned name in place.
    if (auto name = assignedName(url)) {
        assigned = *name;
    }
    // Read before guestID is overwritten: true on the first guest session or when no warning timer
    // exists yet.
    bool mayWarn = guestID.empty() || !expiry;
    if (std::string id = response.header("X-Tunnel-Guest"); !id.empty()) {
        guestID = id;
    }
    std::string text = bannerText(response.header("X-Tunnel-User"), url, target);
    std::optional<WallClock::time_point> expires = parseRFC3339(response.header("X-Tunnel-Expires"));
    if (expires) {
        std::int64_t minutes = minutesLeft(*expires, timing.now());
        text += expiryLine(*expires, minutes);
        // With one minute or less left no timer is armed, since the warning is due one minute
        // before the end.
        if (mayWarn && minutes > 1) {
            armGuestWarning(ex, *expires);
        }
    }
    if (std::string note = response.header("X-Tunnel-Notice"); !note.empty()) {
        text += noteLine(note);
    }
    printOut(text + "\n");
}

// One minute before the expiry, counted from a fresh reading of the clock.
void client::armGuestWarning(asio::any_io_executor ex, WallClock::time_point expires) {
    // Example: expiring at 10:30 with the clock at 10:20 gives a 9-minute delay.
    auto delay = expires - std::chrono::minutes(1) - timing.now();
    // Replaces any earlier timer held in expiry.
    expiry = std::make_shared<asio::steady_timer>(ex, std::chrono::duration_cast<std::chrono::nanoseconds>(delay));
    asio::co_spawn(ex, warnGuest(expiry, site), asio::detached);
}

}  // namespace lanbeam
