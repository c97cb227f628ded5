// A session on one end of an in-memory pipe and a raw-frame peer on the other.
#pragma once

#include <functional>
#include <memory>

#include "skein/pipe.h"
#include "skein/session.h"
#include "skein/stream.h"
#include "support/skein_harness.h"

namespace skein::test {

struct Rig {
    std::shared_ptr<LogLines> log = std::make_shared<LogLines>();
    std::shared_ptr<Session> session;
    std::unique_ptr<RawPeer> peer;

    asio::awaitable<void> close() {
        co_await session->Close();
        co_await peer->close();
    }
};

struct RigOptions {
    bool client = false;
    std::size_t pipeCapacity = 1 << 20;
    std::function<void(Config&)> tune;
};

inline Rig makeRig(const asio::any_io_executor& ex, const RigOptions& options = {}) {
    Rig rig;
    Config config = testConfig(rig.log);
    if (options.tune) options.tune(config);
    auto [ours, theirs] = makePipe(ex, options.pipeCapacity);
    auto [err, session] = options.client ? Session::Client(ours, config) : Session::Server(ours, config);
    EXPECT_FALSE(err) << err.message();
    rig.session = session;
    rig.peer = std::make_unique<RawPeer>(theirs);
    return rig;
}

// The peer opens stream id with SYN and a payload; the session accepts it and
// the peer takes the ACK.
inline asio::awaitable<std::shared_ptr<Stream>> acceptFromPeer(Rig& rig, std::uint32_t id,
                                                                std::string_view payload = {}) {
    if (payload.empty()) {
        co_await rig.peer->send(frameWindowUpdate, SYN, id, 0);
    } else {
        co_await rig.peer->data(SYN, id, payload);
    }
    auto [err, stream] = co_await rig.session->AcceptStream();
    EXPECT_FALSE(err) << err.message();
    auto ack = co_await rig.peer->next();
    EXPECT_TRUE(ack && ack->type() == frameWindowUpdate && ack->flags() == ACK && ack->id() == id);
    co_return stream;
}

}  // namespace skein::test
