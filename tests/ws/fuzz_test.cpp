// Random and broken byte sequences from the server: wsConn must end every
// one of them with an error or the end of the stream, never crash or hang,
// never hand out more bytes than arrived, and answer only with well-formed
// masked control frames.
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "lanbeam/ws_conn.h"
#include "ws/server_script.h"

namespace wstest {
namespace {

// Bytes from a string in random pieces, then the end; writes are kept.
class MemoryStream final : public lanbeam::ByteStream {
public:
    MemoryStream(asio::any_io_executor ex, std::string input, std::mt19937& rng)
        : ex_(std::move(ex)), input_(std::move(input)), rng_(rng) {}

    executor_type get_executor() override { return ex_; }
    void close() override { closed_ = true; }
    std::string& written() { return written_; }

protected:
    void readSome(asio::mutable_buffer buf, IoHandler handler) override {
        std::size_t n = 0;
        error_code ec;
        if (closed_) {
            ec = asio::error::operation_aborted;
        } else if (at_ == input_.size()) {
            ec = asio::error::eof;
        } else {
            n = std::min({buf.size(), input_.size() - at_, std::size_t{1} + rng_() % 64});
            std::memcpy(buf.data(), input_.data() + at_, n);
            at_ += n;
        }
        asio::post(ex_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
    }
    void writeSome(asio::const_buffer buf, IoHandler handler) override {
        error_code ec = closed_ ? error_code(asio::error::broken_pipe) : error_code();
        const std::size_t n = closed_ ? 0 : buf.size();
        written_.append(static_cast<const char*>(buf.data()), n);
        asio::post(ex_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
    }
    void shutdown(DoneHandler handler) override {
        asio::post(ex_, [h = std::move(handler)]() mutable { std::move(h)(error_code()); });
    }

private:
    asio::any_io_executor ex_;
    std::string input_;
    std::size_t at_ = 0;
    std::string written_;
    bool closed_ = false;
    std::mt19937& rng_;
};

// Frames with random header bits, lengths and payloads, sometimes cut off.
std::string randomFrames(std::mt19937& rng) {
    std::string out;
    const int frames = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < frames; ++i) {
        const std::uint8_t opcode = rng() % 3 == 0 ? static_cast<std::uint8_t>(rng() % 16)
                                                   : std::array<std::uint8_t, 5>{0, 2, 2, 8, 9}[rng() % 5];
        const std::size_t length = rng() % 4 == 0 ? rng() % 300 : rng() % 20;
        std::string payload(length, '\0');
        for (auto& c : payload) {
            c = static_cast<char>(rng());
        }
        auto mask = rng() % 10 == 0 ? std::optional(std::array<std::uint8_t, 4>{1, 2, 3, 4}) : std::nullopt;
        out += frameBytes(opcode, payload, rng() % 4 != 0, rng() % 10 == 0 ? 1 + rng() % 7 : 0, mask);
    }
    if (rng() % 3 == 0) {
        out.resize(rng() % (out.size() + 1));
    }
    return out;
}

std::string randomBytes(std::mt19937& rng) {
    std::string out(rng() % 200, '\0');
    for (auto& c : out) {
        c = static_cast<char>(rng());
    }
    return out;
}

// Every frame the client wrote parses, is masked and is a control frame.
void expectWellFormedReplies(const std::string& written) {
    std::size_t at = 0;
    while (at < written.size()) {
        auto decoded = lanbeam::ws::decodeHeader(
            {reinterpret_cast<const std::uint8_t*>(written.data()) + at, written.size() - at});
        ASSERT_EQ(decoded.status, lanbeam::ws::HeaderDecode::ok);
        EXPECT_TRUE(decoded.header.masked);
        EXPECT_TRUE(decoded.header.fin);
        EXPECT_TRUE(decoded.header.opcode == 8 || decoded.header.opcode == 10) << int(decoded.header.opcode);
        EXPECT_LE(decoded.header.length, 125u);
        at += decoded.size + decoded.header.length;
        ASSERT_LE(at, written.size());
    }
}

TEST(WsConnFuzz, AnyInputEndsCleanly) {
    std::mt19937 rng(20240611);
    for (int round = 0; round < 3000; ++round) {
        const std::string input = round % 2 == 0 ? randomFrames(rng) : randomBytes(rng);
        const std::size_t pendingSize = rng() % (input.size() + 1);
        asio::io_context io;
        auto stream = std::make_unique<MemoryStream>(io.get_executor(), input.substr(pendingSize), rng);
        auto* raw = stream.get();
        auto conn = std::make_shared<lanbeam::wsConn>(std::move(stream), input.substr(0, pendingSize));
        std::size_t total = 0;
        error_code ending;
        int reads = 0;
        bool finished = false;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            std::vector<char> buf(1 + rng() % 50);
            for (;; ++reads) {
                auto [ec, n] = co_await conn->Read(asio::buffer(buf));
                if (ec) {
                    ending = ec;
                    break;
                }
                EXPECT_GT(n, 0u);
                total += n;
            }
            auto [again, n] = co_await conn->Read(asio::buffer(buf));
            EXPECT_EQ(again, ending);
            co_await conn->Close();
            finished = true;
        }, asio::detached);
        io.run_for(10s);
        ASSERT_TRUE(finished) << "round " << round << " hung";
        EXPECT_LE(total, input.size());
        EXPECT_LE(reads, static_cast<int>(input.size()) + 1);
        expectWellFormedReplies(raw->written());
    }
}

}  // namespace
}  // namespace wstest
