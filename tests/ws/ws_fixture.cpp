#include "ws/ws_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "lanbeam/self_signed.h"
#include "lanbeam/tcp_stream.h"
#include "lanbeam/tls_stream.h"
#include "lanbeam/ws_handshake.h"
#include "support/env.h"

namespace wstest {

namespace {

using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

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
    static int counter = 0;
    const std::string name = "ws-cert-" + std::to_string(std::random_device()()) + "-" + std::to_string(counter++);
    auto dir = std::filesystem::path(::testing::TempDir()) / name;
    std::filesystem::create_directories(dir);
    // Distinct names: a trust store finds issuers by name.
    auto made = lanbeam::makeSelfSigned(subjectAltNames, "lanbeam test " + name);
    EXPECT_EQ(made.error, "");
    TlsIdentity identity{(dir / "cert.pem").string(), made.certPem, made.keyPem};
    std::ofstream(identity.certFile, std::ios::binary) << made.certPem;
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
    TlsLog tlsLog;
    int connections = 0;
    std::vector<std::string> requests;
};

namespace {

asio::awaitable<void> serveOne(std::shared_ptr<TestServer::State> state, tcp::socket socket) {
    ServerConn conn;
    conn.log = &state->requests;
    if (state->tls) {
        auto tls = co_await lanbeam::acceptTls(lanbeam::makeTcpStream(std::move(socket)), state->tls->certPem,
                                               state->tls->keyPem);
        state->tlsLog.serverNames.push_back(tls.serverName);
        state->tlsLog.alpnOffers.push_back(tls.alpnOffer);
        if (!tls.stream) {
            co_return;  // the client refused our certificate
        }
        conn.stream = std::move(tls.stream);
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

const TlsLog& TestServer::tlsLog() const { return state_->tlsLog; }

ScopedEnv::ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> values) {
    for (const auto& [name, value] : values) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        testsupport::setEnv(name, value);
    }
}

ScopedEnv::~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        testsupport::setEnv(it->first, it->second);
    }
}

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
