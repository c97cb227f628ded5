// The reader's copy: every byte in order, larger reads only while the
// source keeps filling the buffer, and the first failure reported.
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lanbeam/buffered_reader.h"

namespace lanbeam {
namespace {

namespace asio = boost::asio;
using skein::error_code;

// Serves `data` in reads of at most `pieces[i]` bytes (the last entry
// repeats), then `end`; records how much room each read offered.
class ScriptedSource final : public skein::Conn {
public:
    ScriptedSource(asio::io_context& io, std::string data, std::vector<std::size_t> pieces, error_code end)
        : io_(io), data_(std::move(data)), pieces_(std::move(pieces)), end_(end) {}

    asio::any_io_executor get_executor() override { return io_.get_executor(); }

    asio::awaitable<std::tuple<error_code, std::size_t>> Read(asio::mutable_buffer buf) override {
        offered.push_back(buf.size());
        // Once every byte is served, each further read returns end_ with no bytes and leaves
        // reads_ alone; the offered room is recorded even then.
        if (at_ == data_.size()) co_return std::tuple{end_, std::size_t{0}};
        // The last piece repeats: pieces {1, 100, 4095} give reads of 1, 100, 4095, 4095 and so
        // on, each also capped by the buffer room and the bytes left.
        std::size_t piece = pieces_[std::min(reads_++, pieces_.size() - 1)];
        std::size_t n = std::min({buf.size(), piece, data_.size() - at_});
        std::copy_n(data_.data() + at_, n, static_cast<char*>(buf.data()));
        at_ += n;
        co_return std::tuple{error_code(), n};
    }

    asio::awaitable<std::tuple<error_code, std::size_t>> Write(asio::const_buffer) override {
        // A source is only read from, so a write reports an error.
        co_return std::tuple{error_code(asio::error::operation_not_supported), std::size_t{0}};
    }
    asio::awaitable<error_code> Close() override { co_return error_code(); }

    std::vector<std::size_t> offered;

private:
    asio::io_context& io_;
    std::string data_;
    std::vector<std::size_t> pieces_;
    error_code end_;
    std::size_t at_ = 0;
    std::size_t reads_ = 0;
};

// Keeps what is written; fails every write after `failAfter` bytes.
class Sink final : public skein::Conn {
public:
    explicit Sink(asio::io_context& io, std::size_t failAfter = SIZE_MAX) : io_(io), failAfter_(failAfter) {}

    asio::any_io_executor get_executor() override { return io_.get_executor(); }
    asio::awaitable<std::tuple<error_code, std::size_t>> Read(asio::mutable_buffer) override {
        co_return std::tuple{error_code(asio::error::operation_not_supported), std::size_t{0}};
    }
    asio::awaitable<std::tuple<error_code, std::size_t>> Write(asio::const_buffer buf) override {
        // The limit is checked before appending, so a write that starts below failAfter is kept
        // whole even if it passes it; with failAfter 0 the first write already fails.
        if (bytes.size() >= failAfter_) co_return std::tuple{error_code(asio::error::broken_pipe), std::size_t{0}};
        bytes.append(static_cast<const char*>(buf.data()), buf.size());
        writes.push_back(buf.size());
        co_return std::tuple{error_code(), buf.size()};
    }
    asio::awaitable<error_code> Close() override { co_return error_code(); }

    std::string bytes;
    std::vector<std::size_t> writes;

private:
    asio::io_context& io_;
    std::size_t failAfter_;
};

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    // Letters advance by 7 and shift by one more every 251 bytes, so misplaced bytes change the
    // result: i = 0 gives 'a', i = 1 gives 'h'.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// What copyThrough reports: the copy's error, every byte the sink received, and the room each
// source read offered.
struct Copy {
    error_code result;
    std::string copied;
    std::vector<std::size_t> offered;
};

// Reads one line first when `firstLine` is set, then copies the rest.
Copy copyThrough(std::string data, std::vector<std::size_t> pieces, error_code end = asio::error::eof,
                 bool firstLine = false, std::size_t failAfter = SIZE_MAX) {
    asio::io_context io;
    auto source = std::make_shared<ScriptedSource>(io, std::move(data), std::move(pieces), end);
    Sink sink(io, failAfter);
    Copy out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        BufferedReader reader(source);
        if (firstLine) {
            auto line = co_await reader.readLine();
            // The line is written to the sink directly, so copied still covers the whole input.
            sink.bytes.append(line.bytes);
        }
        out.result = co_await reader.copyRest(sink);
    }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    // Runs until the coroutine ends; anything it throws is rethrown from the completion handler
    // and leaves run().
    io.run();
    out.copied = sink.bytes;
    out.offered = source->offered;
    return out;
}

TEST(BufferedReaderCopy, EveryByteArrivesInOrder) {
    struct Case {
        const char* name;
        std::size_t size;
        std::vector<std::size_t> pieces;
        bool firstLine;
    };
    const std::vector<Case> cases = {
        {"bulk in full reads", 3 * 1024 * 1024 + 17, {SIZE_MAX}, false},
        {"trickle", 20'000, {1, 100, 4095}, false},
        {"alternating full and short reads", 1024 * 1024, {4096, 70'000, 10, 65'536, 4095, 65'536}, false},
        {"line first, then the buffered rest", 500'000, {9000, SIZE_MAX}, true},
    };
    for (const auto& c : cases) {
        auto data = pattern(c.size);
        // A newline at index 40 makes readLine take the first 41 bytes and leaves the rest for the
        // copy.
        if (c.firstLine) data[40] = '\n';
        auto out = copyThrough(data, c.pieces, asio::error::eof, c.firstLine);
        EXPECT_FALSE(out.result) << c.name << ": " << out.result.message();
        EXPECT_EQ(out.copied.size(), data.size()) << c.name;
        EXPECT_TRUE(out.copied == data) << c.name << ": bytes differ";
    }
}

// The relay passes a head line on with what followed it: a far end that
// reads once then has the whole head, and the stream sends one frame. A line
// that filled the buffer, or that the end of input cut short, goes back too.
TEST(BufferedReaderCopy, AnUnreadLineGoesOutWithTheBufferedBytes) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody";
    // 17 for the status line with its CRLF; the whole head is 42 bytes, so the split case expects
    // writes of 17 and 25.
    const std::size_t lineSize = head.find('\n') + 1;
    // Longer than the buffer, so readLine stops with a full buffer and no newline; the three
    // expected writes add up to size + 904.
    const std::string long_(BufferedReader::size + 904, 'x');
    struct Case {
        const char* name;
        std::string message;
        std::vector<std::size_t> pieces;
        std::vector<std::size_t> writes;
    };
    const std::vector<Case> cases = {
        {"all in one read", head, {SIZE_MAX}, {head.size()}},
        {"line alone, rest later", head, {lineSize, SIZE_MAX}, {lineSize, head.size() - lineSize}},
        {"line filled the buffer", long_, {SIZE_MAX}, {BufferedReader::size, 512, 392}},
        {"input ended mid-line", "HTTP/1.1 200", {SIZE_MAX}, {12}},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        auto source = std::make_shared<ScriptedSource>(io, c.message, c.pieces, asio::error::eof);
        Sink sink(io);
        error_code result;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            BufferedReader reader(source);
            co_await reader.readLine();
            // The line just read is put back, so copyRest must send it again ahead of everything
            // after it.
            reader.unreadLine();
            result = co_await reader.copyRest(sink);
        }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
        io.run();
        EXPECT_FALSE(result) << c.name;
        EXPECT_EQ(sink.bytes, c.message) << c.name;
        EXPECT_EQ(sink.writes, c.writes) << c.name;
    }
}

TEST(BufferedReaderCopy, ReadSizesFollowWhatTheSourceDelivers) {
    // The three sizes a copy can offer, smallest to largest.
    constexpr std::size_t small = BufferedReader::copySizes[0], mid = BufferedReader::copySizes[1],
                          bulk = BufferedReader::copySizes[2];
    struct Case {
        const char* name;
        std::vector<std::size_t> pieces;        // what each read delivers at most
        std::vector<std::size_t> firstOffered;  // the room the first reads offer
    };
    // Full reads make the offer grow small, mid, bulk and stay there. A 10-byte read drops it
    // straight back to small. A 2000-byte read drops it only to mid, and growth then resumes.
    const std::vector<Case> cases = {
        {"bulk grows to the largest size", {SIZE_MAX}, {small, mid, bulk, bulk, bulk}},
        {"a trickle stays small", {100}, {small, small, small, small}},
        {"a short read drops back at once", {SIZE_MAX, SIZE_MAX, 10, SIZE_MAX}, {small, mid, bulk, small, mid}},
        {"a medium read drops to the size that held it", {SIZE_MAX, SIZE_MAX, 2000, SIZE_MAX},
         {small, mid, bulk, mid, bulk}},
    };
    for (const auto& c : cases) {
        auto out = copyThrough(pattern(1024 * 1024), c.pieces);
        ASSERT_GE(out.offered.size(), c.firstOffered.size()) << c.name;
        std::vector<std::size_t> first(out.offered.begin(), out.offered.begin() + c.firstOffered.size());
        EXPECT_EQ(first, c.firstOffered) << c.name;
        // No read may offer more room than the largest size.
        EXPECT_LE(*std::max_element(out.offered.begin(), out.offered.end()), bulk) << c.name;
    }
}

TEST(BufferedReaderCopy, ReadLineStillWorksAfterACopy) {
    asio::io_context io;
    auto source = std::make_shared<ScriptedSource>(io, "one\ntwo\n", std::vector<std::size_t>{4}, asio::error::eof);
    Sink sink(io, 0);  // fails at once: the copy ends early
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        BufferedReader reader(source);
        // The first read takes one\n and the failed write does not return those bytes; readLine
        // then reads on from the source and gets the second line.
        auto copied = co_await reader.copyRest(sink);
        EXPECT_EQ(copied, asio::error::broken_pipe);
        auto line = co_await reader.readLine();
        EXPECT_EQ(line.bytes, "two\n");
    }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    io.run();
}

TEST(BufferedReaderCopy, FailuresEndTheCopyWithTheirError) {
    auto data = pattern(200'000);
    // The source fails after all its bytes: they are all written first.
    auto reset = copyThrough(data, {SIZE_MAX}, asio::error::connection_reset);
    EXPECT_EQ(reset.result, asio::error::connection_reset);
    EXPECT_TRUE(reset.copied == data);

    // The destination fails: the copy stops there with its error.
    auto broken = copyThrough(data, {SIZE_MAX}, asio::error::eof, false, 100'000);
    EXPECT_EQ(broken.result, asio::error::broken_pipe);
    // 200,000 bytes exceed the 100,000-byte limit, so the copy stops before the end.
    EXPECT_LT(broken.copied.size(), data.size());
}

}  // namespace
}  // namespace lanbeam
