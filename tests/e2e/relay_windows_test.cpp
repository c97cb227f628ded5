// The relay through a tunnel on loopback with the real lanbeam-server and the
// real lanbeam, where the local app and the public client cannot be Linux
// programs: both run inside the test, each on a thread of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "e2e/e2e_env.h"

namespace e2e {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

struct Message {
    std::string head;  // up to and with the blank line
    std::string body;
};

std::size_t contentLength(const std::string& head) {
    static const std::regex field(R"(\r\n[Cc]ontent-[Ll]ength: *(\d+)\r\n)");
    std::smatch m;
    return std::regex_search(head, m, field) ? std::stoul(m[1]) : 0;
}

// One HTTP/1.1 message with a Content-Length body (or none).
Message readMessage(tcp::socket& socket) {
    std::string data;
    std::size_t end = asio::read_until(socket, asio::dynamic_buffer(data), "\r\n\r\n");
    Message m{data.substr(0, end), data.substr(end)};
    std::size_t want = contentLength(m.head);
    if (m.body.size() < want) {
        std::size_t have = m.body.size();
        m.body.resize(want);
        asio::read(socket, asio::buffer(m.body.data() + have, want - have));
    }
    return m;
}

std::string answer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The local app: GET /index.html, GET /big.bin, and POST /echo, which answers
// with the request body. One request per connection, each on its own thread.
class LocalApp {
public:
    explicit LocalApp(std::string big) : big_(std::move(big)) {
        acceptor_.open(tcp::v4());
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen(256);
        thread_ = std::thread([this] { serve(); });
    }
    ~LocalApp() {
        stopping_ = true;
        boost::system::error_code ec;
        tcp::socket poke(io_);
        poke.connect(acceptor_.local_endpoint(), ec);  // ends the blocking accept
        thread_.join();
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
    void serve() {
        std::vector<std::thread> handlers;
        for (;;) {
            tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            if (ec || stopping_) {
                break;
            }
            handlers.emplace_back([this, s = std::move(socket)]() mutable { reply(s); });
        }
        for (auto& t : handlers) {
            t.join();
        }
    }
    void reply(tcp::socket& socket) {
        try {
            auto request = readMessage(socket);
            std::string body = request.head.starts_with("POST /echo ")        ? request.body
                               : request.head.starts_with("GET /big.bin ")    ? big_
                               : request.head.starts_with("GET /index.html ") ? std::string("<h1>hello</h1>\n")
                                                                              : std::string("?");
            asio::write(socket, asio::buffer(answer(body)));
        } catch (const std::exception&) {
            // The client went away: nothing to answer.
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    std::string big_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// A public request to the service for the link's host; the answer's body.
std::string fetch(unsigned short servicePort, const std::string& link, const std::string& method,
                  const std::string& path, const std::string& body = {}) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), servicePort});
    std::string host = link.substr(link.find("://") + 3);
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + host +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                          body;
    asio::write(socket, asio::buffer(request));
    auto answer = readMessage(socket);
    EXPECT_TRUE(answer.head.starts_with("HTTP/1.1 200 ")) << answer.head;
    return answer.body;
}

class WindowsRelay : public ::testing::Test {
protected:
    TempDir home;
    std::string big = patternBytes(8 * 1024 * 1024 + 17);
    LocalApp app{big};
    Started service = startService({});
    std::unique_ptr<ChildProcess> client =
        startLanbeam(home, service.port, {"http", std::to_string(app.port())});
    std::string link = waitForLink(*client);
};

TEST_F(WindowsRelay, RequestsArriveAndAreLogged) {
    EXPECT_EQ(fetch(service.port, link, "GET", "/index.html"), "<h1>hello</h1>\n");
    EXPECT_TRUE(client->waitForOut("/index.html"));
    EXPECT_TRUE(std::regex_search(client->out(), std::regex(R"(\n  \d\d:\d\d:\d\d  GET    /index.html +200  )")))
        << client->out();
    EXPECT_TRUE(service.process->waitForOut("online for a guest"));
}

TEST_F(WindowsRelay, MegabytesGoBothWaysUnchanged) {
    EXPECT_TRUE(fetch(service.port, link, "GET", "/big.bin") == big) << "download differs";
    auto upload = patternBytes(6 * 1024 * 1024 + 5);
    EXPECT_TRUE(fetch(service.port, link, "POST", "/echo", upload) == upload) << "upload differs";
}

TEST_F(WindowsRelay, ConcurrentRequestsGetTheirOwnAnswers) {
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < 30; ++i) {
        answers.push_back(std::async(std::launch::async, [&, i] {
            return fetch(service.port, link, "POST", "/echo", "request " + std::to_string(i));
        }));
    }
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(answers[i].get(), "request " + std::to_string(i));
    }
    EXPECT_TRUE(waitForCount(*client, " 200  ", 30, 10s)) << client->out();
}

// The client's own end messages, byte for byte as on every platform.
TEST(WindowsRelayEnd, GuestLinkExpiresAndTheClientEndsWithTheHint) {
    TempDir home;
    LocalApp app{""};
    auto service = startService({"--guest-ttl", "3s"});
    auto client = startLanbeam(home, service.port, {"http", std::to_string(app.port())});
    waitForLink(*client);
    auto end = client->waitExit(20s);
    EXPECT_EQ(end.exitCode, 0);
    std::string site = "http://localhost:" + std::to_string(service.port);
    EXPECT_TRUE(end.out.ends_with("\n  tunnel closed: expired\n"
                                  "  run the same command again for a new link, or log in at " + site +
                                  " for a permanent one\n"))
        << end.out;
}

TEST(WindowsRelayEnd, RefusalsReachTheUserAndEndTheClient) {
    TempDir home;
    auto tokens = home.write("tokens", "s3cret-alice alice\n");
    auto service = startService({"--tokens", tokens.string(), "--reserve", "billing"});
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"http", "3000", "shop", "--token", "wrong"}, "error: invalid token\n"},
        {{"http", "3000", "billing", "--token", "s3cret-alice"}, "error: the name \"billing\" is reserved\n"},
    };
    for (const auto& c : cases) {
        auto end = startLanbeam(home, service.port, c.args)->waitExit(20s);
        EXPECT_EQ(end.exitCode, 1) << c.error;
        EXPECT_EQ(end.err, c.error);
    }
}

}  // namespace
}  // namespace e2e
