// The relay through a tunnel on loopback with the real lanbeam-server and the
// real lanbeam, where the local app and the public client cannot be Linux
// programs: both run inside the test, each on a thread of its own.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "e2e/e2e_env.h"
#include "support/local_http_app.h"

namespace e2e {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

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
    auto answer = testsupport::readHttpMessage(socket);
    EXPECT_TRUE(answer.head.starts_with("HTTP/1.1 200 ")) << answer.head;
    return answer.body;
}

class WindowsRelay : public ::testing::Test {
protected:
    TempDir home;
    std::string big = patternBytes(8 * 1024 * 1024 + 17);
    testsupport::LocalHttpApp app{{{"/index.html", "<h1>hello</h1>\n"}, {"/big.bin", big}}};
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

}  // namespace
}  // namespace e2e
