/*
 * Runs a small HTTP server on a loopback port for tests. A listening thread accepts connections
 * and hands each to its own handler thread. The handler reads one request with readHttpMessage,
 * picks an answer from the method and path, and writes it. The destructor ends the accept loop by
 * setting stopping_ and then connecting to the server itself. serve joins every handler before it
 * returns, so no reply outlives the object.
 */
#include "support/local_http_app.h"

#include <regex>
#include <sstream>
#include <utility>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

namespace testsupport {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

std::size_t contentLength(const std::string& head) {
    // The field must follow a line break, so the request line never matches it. A head without the
    // field gives 0, meaning no body.
    static const std::regex field(R"(\r\n[Cc]ontent-[Ll]ength: *(\d+)\r\n)");
    std::smatch m;
    return std::regex_search(head, m, field) ? std::stoul(m[1]) : 0;
}

std::string answer(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// "GET /x HTTP/1.1\r\n..." -> {"GET", "/x"}
std::pair<std::string, std::string> methodAndPath(const std::string& head) {
    std::istringstream line(head.substr(0, head.find("\r\n")));
    std::string method;
    std::string path;
    line >> method >> path;
    return {method, path};
}

}  // namespace

HttpMessage readHttpMessage(tcp::socket& socket) {
    std::string data;
    // read_until may read past the blank line. The bytes after end are then already the start of
    // the body, so only the rest is read below.
    std::size_t end = asio::read_until(socket, asio::dynamic_buffer(data), "\r\n\r\n");
    HttpMessage m{data.substr(0, end), data.substr(end)};
    std::size_t want = contentLength(m.head);
    if (m.body.size() < want) {
        std::size_t have = m.body.size();
        m.body.resize(want);
        asio::read(socket, asio::buffer(m.body.data() + have, want - have));
    }
    return m;
}

LocalHttpApp::LocalHttpApp(Pages pages) : pages_(std::move(pages)) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen(256);
    thread_ = std::thread([this] { serve(); });
}

LocalHttpApp::~LocalHttpApp() {
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    // stopping_ is set first, so when serve accepts this connection it leaves the loop instead of
    // passing the connection to a handler.
    poke.connect(acceptor_.local_endpoint(), ec);  // ends the blocking accept
    thread_.join();
}

void LocalHttpApp::serve() {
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

void LocalHttpApp::reply(tcp::socket& socket) {
    try {
        // For example, POST /echo with body abc answers 200 with abc, while a GET of an
        // unregistered path answers 404.
        auto request = readHttpMessage(socket);
        auto [method, path] = methodAndPath(request.head);
        std::string text = method == "POST" && path == "/echo"        ? answer("200 OK", request.body)
                           : method == "GET" && pages_.contains(path) ? answer("200 OK", pages_.at(path))
                                                                      : answer("404 Not Found", "not found\n");
        asio::write(socket, asio::buffer(text));
    } catch (const std::exception&) {
        // The client went away: nothing to answer.
    }
}

}  // namespace testsupport
