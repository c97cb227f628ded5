// A local web app inside the test's own process, for tests that must run
// where no Linux program can serve (Windows under Wine).
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace testsupport {

struct HttpMessage {
    std::string head;  // up to and with the blank line
    std::string body;
};

// One HTTP/1.1 message with a Content-Length body (or none); throws on a
// socket error or an early end.
HttpMessage readHttpMessage(boost::asio::ip::tcp::socket& socket);

// Serves on a free loopback port: GET answers 200 with the page registered for
// the path (404 for others), POST /echo answers with the request's body. One
// request per connection, each on a thread of its own, so answers never wait
// for each other.
class LocalHttpApp {
public:
    using Pages = std::map<std::string, std::string>;  // path -> body

    explicit LocalHttpApp(Pages pages);
    ~LocalHttpApp();
    LocalHttpApp(const LocalHttpApp&) = delete;
    LocalHttpApp& operator=(const LocalHttpApp&) = delete;

    unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
    void serve();
    void reply(boost::asio::ip::tcp::socket& socket);

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    Pages pages_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace testsupport
