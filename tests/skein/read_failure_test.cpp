// How the session reports a failed read of its connection: a failure after
// the session closed the connection itself is expected and stays quiet,
// whatever error value the platform gives it; any other failure is logged.
#include <boost/asio/error.hpp>

#include "rig.h"
#include "skein/pipe.h"
#include "skein/session.h"

namespace skein::test {
namespace {

// An error with no text that says "closed", like the one a platform may
// report for a read cut short by a local close.
const error_code platformError(676, boost::system::system_category());

// Reports every failed read as platformError.
class OddErrorConn final : public Conn {
public:
    explicit OddErrorConn(std::shared_ptr<Conn> inner) : inner_(std::move(inner)) {}

    asio::any_io_executor get_executor() override { return inner_->get_executor(); }
    asio::awaitable<std::tuple<error_code, std::size_t>> Read(asio::mutable_buffer buf) override {
        auto [ec, n] = co_await inner_->Read(buf);
        co_return std::tuple{ec ? platformError : ec, n};
    }
    asio::awaitable<std::tuple<error_code, std::size_t>> Write(asio::const_buffer buf) override {
        return inner_->Write(buf);
    }
    asio::awaitable<error_code> Close() override { return inner_->Close(); }

private:
    std::shared_ptr<Conn> inner_;
};

TEST(ReadFailure, QuietAfterTheSessionClosedTheConnectionLoggedOtherwise) {
    struct Case {
        const char* name;
        bool peerCloses;  // else the session closes the connection
        std::string log;
    };
    const Case cases[] = {
        {"session closes", false, ""},
        {"connection fails", true, "[ERR] skein: Failed to read header: " + platformError.message() + "\n"},
    };
    for (const auto& c : cases) {
        run([&]() -> asio::awaitable<void> {
            auto log = std::make_shared<LogLines>();
            auto [ours, theirs] = makePipe(co_await asio::this_coro::executor, 1 << 16);
            auto [err, session] = Session::Server(std::make_shared<OddErrorConn>(ours), testConfig(log));
            CO_ASSERT_TRUE(!err);
            if (c.peerCloses) {
                co_await theirs->Close();
                co_await session->Wait();
            }
            co_await session->Close();
            co_await theirs->Close();
            EXPECT_EQ(log->all(), c.log) << c.name;
        });
    }
}

}  // namespace
}  // namespace skein::test
