#include "ws/ws_fixture.h"

#include <atomic>
#include <filesystem>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "lanbeam/tcp_stream.h"
#include "lanbeam/ws_handshake.h"
#include "support/process.h"

namespace wstest {

namespace {

namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The server's end of TLS, seen as a ByteStream.
class TlsServerStream final : public lanbeam::ByteStream {
public:
    TlsServerStream(tcp::socket socket, const TlsIdentity& identity)
        : context_(ssl::context::tls_server), tls_(std::move(socket), initContext(context_, identity)) {}

    executor_type get_executor() override { return tls_.get_executor(); }
    void close() override {
        error_code ignored;
        tls_.next_layer().close(ignored);
    }
    asio::awaitable<error_code> handshake() {
        auto [ec] = co_await tls_.async_handshake(ssl::stream_base::server, use_tuple);
        co_return ec;
    }

protected:
    void readSome(asio::mutable_buffer buf, IoHandler handler) override {
        tls_.async_read_some(buf, std::move(handler));
    }
    void writeSome(asio::const_buffer buf, IoHandler handler) override {
        tls_.async_write_some(buf, std::move(handler));
    }
    void shutdown(DoneHandler handler) override { tls_.async_shutdown(std::move(handler)); }

private:
    static ssl::context& initContext(ssl::context& context, const TlsIdentity& identity) {
        context.use_certificate_chain_file(identity.certFile);
        context.use_private_key_file(identity.keyFile, ssl::context::pem);
        return context;
    }

    ssl::context context_;
    ssl::stream<tcp::socket> tls_;
};

bool equalFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

void run(std::function<asio::awaitable<void>()> body, std::chrono::seconds limit) {
    asio::io_context io;
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io, body(), [&](std::exception_ptr e) {
        done = true;
        failure = e;
        io.stop();
    });
    io.run_for(limit);
    EXPECT_TRUE(done) << "the test body did not finish within " << limit.count() << "s";
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the test body threw: " << e.what();
        }
    }
}

TlsIdentity makeSelfSigned(const std::string& subjectAltNames) {
    static std::atomic<int> counter{0};
    auto dir = std::filesystem::path(::testing::TempDir()) /
               ("ws-cert-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir);
    TlsIdentity identity{(dir / "cert.pem").string(), (dir / "key.pem").string()};
    testsupport::ProcessOptions options;
    options.args = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "2", "-subj", "/CN=lanbeam test", "-addext",
                    "subjectAltName=" + subjectAltNames, "-keyout", identity.keyFile, "-out", identity.certFile};
    auto result = testsupport::runProcess(options);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return identity;
}

asio::awaitable<bool> ServerConn::readRequest() {
    char chunk[4096];
    std::string received = std::exchange(early, {});
    for (;;) {
        auto end = received.find("\r\n\r\n");
        if (end != std::string::npos) {
            request = received.substr(0, end + 4);
            early = received.substr(end + 4);
            if (log) {
                log->push_back(request);
            }
            co_return true;
        }
        auto [ec, n] = co_await stream->async_read_some(asio::buffer(chunk), use_tuple);
        if (ec) {
            co_return false;
        }
        received.append(chunk, n);
    }
}

asio::awaitable<error_code> ServerConn::send(std::string bytes) {
    auto [ec, n] = co_await asio::async_write(*stream, asio::buffer(bytes), use_tuple);
    co_return ec;
}

std::string ServerConn::header(std::string_view name) const {
    std::string_view rest = request;
    for (auto eol = rest.find("\r\n"); eol != std::string_view::npos; eol = rest.find("\r\n")) {
        auto line = rest.substr(0, eol);
        rest.remove_prefix(eol + 2);
        auto colon = line.find(':');
        if (colon != std::string_view::npos && equalFold(line.substr(0, colon), name)) {
            auto value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') {
                value.remove_prefix(1);
            }
            return std::string(value);
        }
    }
    return "";
}

std::string ServerConn::upgradeAnswer(const std::string& extraLines) const {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           lanbeam::webSocketAccept(header("Sec-WebSocket-Key")) + "\r\n" + extraLines + "\r\n";
}

std::shared_ptr<lanbeam::wsConn> ServerConn::serverConn() {
    return std::make_shared<lanbeam::wsConn>(std::move(stream), std::exchange(early, {}), lanbeam::ws::Role::server);
}

struct TestServer::State {
    State(asio::any_io_executor ex, Handler h) : acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
                                                 handler(std::move(h)) {}
    tcp::acceptor acceptor;
    Handler handler;
    std::optional<TlsIdentity> tls;
    int connections = 0;
    std::vector<std::string> requests;
};

namespace {

asio::awaitable<void> serveOne(std::shared_ptr<TestServer::State> state, tcp::socket socket) {
    ServerConn conn;
    conn.log = &state->requests;
    if (state->tls) {
        auto tls = std::make_unique<TlsServerStream>(std::move(socket), *state->tls);
        if (co_await tls->handshake()) {
            co_return;  // the client refused our certificate
        }
        conn.stream = std::move(tls);
    } else {
        conn.stream = lanbeam::makeTcpStream(std::move(socket));
    }
    co_await state->handler(conn);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<TestServer::State> state) {
    for (;;) {
        auto [ec, socket] = co_await state->acceptor.async_accept(use_tuple);
        if (ec) {
            co_return;
        }
        ++state->connections;
        asio::co_spawn(state->acceptor.get_executor(), serveOne(state, std::move(socket)), asio::detached);
    }
}

}  // namespace

TestServer::TestServer(asio::any_io_executor ex, Handler handler, const TlsIdentity* tls)
    : state_(std::make_shared<State>(ex, std::move(handler))) {
    if (tls) {
        state_->tls = *tls;
    }
    asio::co_spawn(ex, acceptLoop(state_), asio::detached);
}

TestServer::~TestServer() {
    error_code ignored;
    state_->acceptor.close(ignored);
}

std::uint16_t TestServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::string TestServer::url(const std::string& path, const std::string& scheme, const std::string& host) const {
    return scheme + "://" + host + ":" + std::to_string(port()) + path;
}

int TestServer::connections() const { return state_->connections; }

const std::vector<std::string>& TestServer::requests() const { return state_->requests; }

TestServer::Handler answerWith(std::string bytes) {
    return [bytes](ServerConn& conn) -> asio::awaitable<void> {
        if (co_await conn.readRequest()) {
            co_await conn.send(bytes);
        }
    };
}

TestServer::Handler echoServer() {
    return [](ServerConn& conn) -> asio::awaitable<void> {
        if (!co_await conn.readRequest() || co_await conn.send(conn.upgradeAnswer())) {
            co_return;
        }
        auto ws = conn.serverConn();
        std::vector<char> buf(64 * 1024);
        for (;;) {
            auto [ec, n] = co_await ws->Read(asio::buffer(buf));
            if (ec) {
                break;
            }
            auto [wec, wn] = co_await ws->Write(asio::buffer(buf.data(), n));
            if (wec) {
                break;
            }
        }
        co_await ws->Close();
    };
}

TestServer::Handler silentServer() {
    return [](ServerConn& conn) -> asio::awaitable<void> {
        co_await conn.readRequest();
        char byte;
        co_await conn.stream->async_read_some(asio::buffer(&byte, 1), use_tuple);
    };
}

}  // namespace wstest
