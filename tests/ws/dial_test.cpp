// The opening handshake against loopback servers: what is sent, which
// answers open the connection, how each refusal and failure reads, redirects,
// the time limit and cancellation.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "lanbeam/ws_dial.h"
#include "lanbeam/ws_handshake.h"
#include "ws/server_script.h"

namespace wstest {
namespace {

using lanbeam::dialWebSocket;
using lanbeam::HeaderList;
constexpr char prefix[] = "failed to WebSocket dial: ";

// Computes the Sec-WebSocket-Accept value the client should expect, from the key that arrived in
// the recorded request.
std::string accept(const ServerConn& c) { return lanbeam::webSocketAccept(c.header("Sec-WebSocket-Key")); }

// Answers with a head built from the request.
TestServer::Handler answer(std::function<std::string(const ServerConn&)> build) {
    return [build](ServerConn& c) -> asio::awaitable<void> {
        if (co_await c.readRequest()) {
            co_await c.send(build(c));
            char byte;
            co_await c.stream->async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
        }
    };
}

// The acceptor binds an ephemeral loopback port and is destroyed on return, so nothing listens on
// the returned port afterwards and a dial to it gets refused.
std::uint16_t closedPort(asio::any_io_executor ex) {
    asio::ip::tcp::acceptor a(ex, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// Splits a request head at each CRLF and stops at the first empty line, so the blank line ending
// the head and anything after it are dropped. For "GET / HTTP/1.1\r\nHost: h\r\n\r\n" it returns
// two lines; text with no CRLF gives an empty vector.
std::vector<std::string> lines(const std::string& head) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (auto eol = head.find("\r\n"); eol != std::string::npos && eol != at; eol = head.find("\r\n", at)) {
        out.push_back(head.substr(at, eol - at));
        at = eol + 2;
    }
    return out;
}

TEST(Dial, SendsExactlyTheUpgradeRequest) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        TestServer server(ex, echoServer());
        // The caller's own Upgrade value is meant to be overridden: the expected list below has
        // only "Upgrade: websocket".
        const HeaderList extra{{"Authorization", "Bearer tok"}, {"X-Tunnel-Port", "3000"}, {"Upgrade", "h2c"}};
        auto result = co_await dialWebSocket(server.url("/_tunnel/connect?x=1"), extra, 5s);
        EXPECT_EQ(result.error, "");
        EXPECT_EQ(server.requests().size(), 1u);
        if (server.requests().empty()) {
            co_return;
        }
        auto got = lines(server.requests()[0]);
        // Eight lines are the request line plus seven headers: the two extra headers that survive,
        // Host, Connection, Upgrade and the two Sec-WebSocket fields.
        EXPECT_EQ(got.size(), 8u) << server.requests()[0];
        EXPECT_EQ(got[0], "GET /_tunnel/connect?x=1 HTTP/1.1");
        // Header order is not fixed, so everything after the request line is sorted before the
        // comparison, which is why the expected list is in alphabetical order.
        std::sort(got.begin() + 1, got.end());
        const std::string keyField = "Sec-WebSocket-Key: ";
        auto keyLine = std::find_if(got.begin(), got.end(), [&](const std::string& l) { return l.starts_with(keyField); });
        // An empty key here makes both the size check and the list comparison fail instead of
        // dereferencing end().
        const std::string key = keyLine == got.end() ? "" : keyLine->substr(keyField.size());
        // Twenty-four characters is the base64 length of a 16-byte random key.
        EXPECT_EQ(key.size(), 24u);
        EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()),
                  (std::vector<std::string>{"Authorization: Bearer tok", "Connection: Upgrade",
                                            "Host: 127.0.0.1:" + std::to_string(server.port()),
                                            "Sec-WebSocket-Key: " + key, "Sec-WebSocket-Version: 13",
                                            "Upgrade: websocket", "X-Tunnel-Port: 3000"}));
        co_await result.conn->Close();
    });
}

TEST(Dial, AcceptsEveryWellFormedUpgrade) {
    // Each case pairs a name, used in failure messages, with a builder that makes the full answer
    // head from the request.
    const std::pair<const char*, std::function<std::string(const ServerConn&)>> cases[] = {
        {"tokens keep-alive, Upgrade",
         [](const ServerConn& c) {
             return "HTTP/1.1 101 Switching Protocols\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n"
                    "Sec-WebSocket-Accept: " + accept(c) + "\r\n\r\n";
         }},
        {"tokens on separate lines, other letter case",
         [](const ServerConn& c) {
             // Header names and token values match without regard to letter case, Connection
             // tokens may come from several header lines, and empty Sec-WebSocket-Protocol and
             // Sec-WebSocket-Extensions values count as absent.
             return "HTTP/1.1 101 OK\r\nconnection: keep-alive\r\nCONNECTION: UPGRADE\r\nupgrade: WebSocket\r\n"
                    "sec-websocket-accept: " + accept(c) + "\r\nSec-WebSocket-Protocol: \r\n"
                    "Sec-WebSocket-Extensions: \r\n\r\n";
         }},
        {"HTTP/1.0 status line",
         [](const ServerConn& c) {
             return "HTTP/1.0 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                    "Sec-WebSocket-Accept: " + accept(c) + "\r\n\r\n";
         }},
        {"interim 100 first",
         [](const ServerConn& c) {
             // An interim 1xx answer is skipped and the dial then reads the 101 that follows it.
             return "HTTP/1.1 100 Continue\r\n\r\n" + c.upgradeAnswer();
         }},
    };
    for (const auto& [name, build] : cases) {
        // Each case gets its own run and its own server, so one case's connection cannot affect
        // the next.
        run([&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            TestServer server(ex, answer(build));
            auto result = co_await dialWebSocket(server.url(), {}, 5s);
            EXPECT_EQ(result.error, "") << name;
            EXPECT_TRUE(result.conn) << name;
            EXPECT_TRUE(result.response && result.response->status == 101) << name;
        });
    }
}

TEST(Dial, FramesInTheSameSegmentAsThe101AreKept) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        TestServer server(ex, [](ServerConn& c) -> asio::awaitable<void> {
            if (co_await c.readRequest()) {
                // The 101 and two binary frames go out in one write, so they are likely to reach
                // the client together; bytes read past the head must be handed to the connection,
                // or both frames would be lost.
                co_await c.send(c.upgradeAnswer() + frameBytes(2, "first") + frameBytes(2, "second"));
                // Keeps the server side open while the client reads both frames and then closes.
                co_await readClientFrame(c);
            }
        });
        auto result = co_await dialWebSocket(server.url(), {}, 5s);
        EXPECT_TRUE(result.conn);
        if (!result.conn) {
            co_return;
        }
        char buf[32];
        auto [ec1, n1] = co_await result.conn->Read(asio::buffer(buf));
        EXPECT_EQ(std::string(buf, n1), "first");
        auto [ec2, n2] = co_await result.conn->Read(asio::buffer(buf));
        EXPECT_EQ(std::string(buf, n2), "second");
        co_await result.conn->Close();
    });
}

// Each check in its order, with its exact text; the answer comes back too.
TEST(Dial, FailedChecksReadAsTheyShould) {
    // The error builder takes the request's key because the accept failure quotes that key in its
    // text.
    struct Case {
        const char* name;
        std::function<std::string(const ServerConn&)> answer;
        std::function<std::string(const std::string& key)> error;
    };
    const std::string start = "HTTP/1.1 101 Switching Protocols\r\n";
    const Case cases[] = {
        {"no Connection header (and a wrong accept: Connection comes first)",
         [&](const ServerConn&) { return start + "Upgrade: websocket\r\nSec-WebSocket-Accept: x\r\n\r\n"; },
         [](const std::string&) {
             return "WebSocket protocol violation: Connection header \"\" does not contain Upgrade";
         }},
        {"Connection without the token",
         [&](const ServerConn& c) {
             // Only the first Connection value appears in the message, and "Upgraded" does not
             // count as the token, so matching is by whole token.
             return start + "Connection: keep-alive\r\nConnection: Upgraded\r\nUpgrade: websocket\r\n"
                            "Sec-WebSocket-Accept: " + accept(c) + "\r\n\r\n";
         },
         [](const std::string&) {
             return "WebSocket protocol violation: Connection header \"keep-alive\" does not contain Upgrade";
         }},
        {"Upgrade without the token",
         [&](const ServerConn& c) {
             return start + "Connection: Upgrade\r\nUpgrade: h2c\r\nSec-WebSocket-Accept: " + accept(c) + "\r\n\r\n";
         },
         [](const std::string&) {
             return "WebSocket protocol violation: Upgrade header \"h2c\" does not contain websocket";
         }},
        {"wrong accept",
         [&](const ServerConn&) {
             // The embedded quote shows that the reported value is escaped inside its quotes.
             return start + "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: AAAA\"B\r\n\r\n";
         },
         [](const std::string& key) {
             return "WebSocket protocol violation: invalid Sec-WebSocket-Accept \"AAAA\\\"B\", key \"" + key + "\"";
         }},
        {"missing accept",
         [&](const ServerConn&) { return start + "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n"; },
         [](const std::string& key) {
             return "WebSocket protocol violation: invalid Sec-WebSocket-Accept \"\", key \"" + key + "\"";
         }},
        {"subprotocol",
         [&](const ServerConn& c) {
             // Both a subprotocol and an extension are sent, and the expected error names the
             // subprotocol, so that check runs first.
             return start + "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: " + accept(c) +
                    "\r\nSec-WebSocket-Protocol: chat\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n";
         },
         [](const std::string&) {
             return "WebSocket protocol violation: unexpected Sec-WebSocket-Protocol from server: \"chat\"";
         }},
        {"extension",
         [&](const ServerConn& c) {
             // Two extension header lines are reported as a comma-separated list of quoted values.
             return start + "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: " + accept(c) +
                    "\r\nSec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"
                    "Sec-WebSocket-Extensions: x-custom\r\n\r\n";
         },
         [](const std::string&) {
             return "WebSocket protcol violation: unsupported extensions from server: "
                    "\"permessage-deflate; client_max_window_bits\", \"x-custom\"";
         }},
    };
    for (const auto& c : cases) {
        run([&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            TestServer server(ex, answer(c.answer));
            auto result = co_await dialWebSocket(server.url(), {}, 5s);
            // A failed check still returns the 101 answer, so callers can inspect what the server
            // sent.
            EXPECT_FALSE(result.conn) << c.name;
            EXPECT_TRUE(result.response && result.response->status == 101) << c.name;
            if (server.requests().empty()) {
                ADD_FAILURE() << c.name << ": no request";
                co_return;
            }
            // A bare ServerConn with only the recorded request filled in is enough to reuse
            // header() for reading the key.
            ServerConn seen;
            seen.request = server.requests()[0];
            EXPECT_EQ(result.error, prefix + c.error(seen.header("Sec-WebSocket-Key"))) << c.name;
        });
    }
}

TEST(Dial, RefusalKeepsTheFirst1024BytesOfItsBody) {
    // The 5000-byte body cycles through the letters a to z, so any cut point shows up in the
    // comparison.
    std::string body(5000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<char>('a' + i % 26);
    }
    std::string chunked;
    // Chunks start at 0, 700, 1400, 2100 and 2800, giving five 700-byte chunks (hex size "2bc"),
    // 3500 bytes before the terminating zero chunk. That is well over 1024 either way.
    for (std::size_t at = 0; at < 3000; at += 700) {
        auto piece = body.substr(at, 700);
        char size[16];
        std::snprintf(size, sizeof size, "%zx", piece.size());
        chunked += std::string(size) + "\r\n" + piece + "\r\n";
    }
    chunked += "0\r\n\r\n";
    struct Case {
        const char* name;
        std::string answer;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"sized", "HTTP/1.1 403 Forbidden\r\nContent-Length: 5000\r\n\r\n" + body, 403, body.substr(0, 1024)},
        {"chunked", "HTTP/1.1 429 Too Many Requests\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, 429,
         body.substr(0, 1024)},
        {"short, ends with the connection", "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\n\r\ninvalid token\n",
         401, "invalid token\n"},
        {"empty", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", 503, ""},
    };
    for (const auto& c : cases) {
        run([&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            TestServer server(ex, [&](ServerConn& s) -> asio::awaitable<void> {
                if (co_await s.readRequest()) {
                    co_await s.send(c.answer);
                    // Only the case named "short" closes after sending, so its body has no length
                    // and ends with the connection; the other servers simply return.
                    if (std::string_view(c.name).starts_with("short")) {
                        s.stream->close();
                    }
                }
            });
            auto result = co_await dialWebSocket(server.url(), {}, 5s);
            EXPECT_FALSE(result.conn);
            EXPECT_TRUE(result.error.starts_with(prefix)) << result.error;
            EXPECT_TRUE(result.response) << c.name;
            if (result.response) {
                EXPECT_EQ(result.response->status, c.status) << c.name;
                EXPECT_EQ(result.response->body, c.body) << c.name;
            }
        });
    }
}

TEST(Dial, RefusalKeepsItsStatusText) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        TestServer server(ex,
                          answerWith("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n"));
        auto result = co_await dialWebSocket(server.url(), {}, 5s);
        EXPECT_TRUE(result.response);
        if (result.response) {
            EXPECT_EQ(result.response->statusText(), "503 Service Unavailable");
            EXPECT_EQ(result.response->reason, "Service Unavailable");
        }
    });
}

// The head promises 5000 bytes, but only 14 arrive and the server then waits, so the body read
// stalls. Although the dial limit is 15s, the body is cut near three seconds, and the bounds of
// 2900ms to 4500ms allow for scheduling slack.
TEST(Dial, StalledRefusalBodyIsCutAfterThreeSeconds) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        TestServer server(ex,
                          answer([](const ServerConn&) {
                              return "HTTP/1.1 403 Forbidden\r\nContent-Length: 5000\r\n\r\nonly this came";
                          }));
        const auto start = std::chrono::steady_clock::now();
        auto result = co_await dialWebSocket(server.url(), {}, 15s);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(result.response && result.response->body == "only this came");
        EXPECT_GE(took, 2900ms);
        EXPECT_LT(took, 4500ms);
    });
}

TEST(Dial, FailuresWithoutAnAnswerReadAsHandshakeRequestErrors) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        const auto refusedPort = closedPort(ex);
        // Reads the request and closes without answering, which produces the "closed before the
        // answer was complete" error.
        TestServer closing(ex, [](ServerConn& c) -> asio::awaitable<void> {
            co_await c.readRequest();
            c.stream->close();
        });
        TestServer garbage(ex, answerWith("SSH-2.0-OpenSSH_9.2\r\n\r\n"));
        // Most failures nest under this second prefix; URL parse errors instead use "failed to
        // parse url" right after the main prefix.
        const std::string request = std::string(prefix) + "failed to send handshake request: ";
        struct Case {
            std::string url;
            std::string error;
        };
        const Case cases[] = {
            {"ws://127.0.0.1:" + std::to_string(refusedPort) + "/",
             request + "connect to 127.0.0.1:" + std::to_string(refusedPort) + ": Connection refused"},
            {closing.url(), request + "connection closed before the answer was complete"},
            {"ws://h:99999/", std::string(prefix) + "failed to parse url: invalid port \"99999\""},
            {"ws://h/a b", std::string(prefix) + "failed to parse url: invalid control character or space in URL"},
            {"ftp://h/", request + "unsupported protocol scheme \"ftp\""},
            {"wss:///_tunnel/connect", request + "no host in request URL"},
        };
        // These cases run one after another in one coroutine; none of them gets an answer, so each
        // must leave both the response and the conn empty.
        for (const auto& c : cases) {
            auto result = co_await dialWebSocket(c.url, {}, 5s);
            EXPECT_EQ(result.error, c.error);
            EXPECT_FALSE(result.response) << c.url;
            EXPECT_FALSE(result.conn) << c.url;
        }
        // The SSH banner is not an HTTP status line, so only the error's prefix is checked here
        // and the parser's detail is not.
        auto result = co_await dialWebSocket(garbage.url(), {}, 5s);
        EXPECT_TRUE(result.error.starts_with(request + "malformed HTTP answer: ")) << result.error;
    });
}

TEST(Dial, HeaderThatWouldSplitTheRequestIsRefusedBeforeConnecting) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        TestServer server(ex, echoServer());
        // The cases are a CRLF in a value, a NUL in a value (built with an explicit length of 3 so
        // the NUL stays in the string), and a space in a name.
        const HeaderList cases[] = {
            {{"Authorization", "Bearer a\r\nX-Injected: 1"}},
            {{"X-Tunnel-Subdomain", std::string("a\0b", 3)}},
            {{"Bad Name", "v"}},
        };
        for (const auto& headers : cases) {
            auto result = co_await dialWebSocket(server.url(), headers, 5s);
            EXPECT_TRUE(result.error.starts_with(std::string(prefix) +
                                                 "failed to send handshake request: invalid header field"))
                << result.error;
            // The error text must not echo the injected header.
            EXPECT_EQ(result.error.find("X-Injected"), std::string::npos);
        }
        // No connection ever reached the server, so the headers are checked before any TCP
        // connect.
        EXPECT_EQ(server.connections(), 0);
    });
}

TEST(Dial, SilentServerRunsIntoTheTimeLimit) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        TestServer server(ex, silentServer());
        const auto start = std::chrono::steady_clock::now();
        // A 300ms limit against a server that never answers; the upper bound of 1500ms shows the
        // limit covers the read of the answer, not only the connect.
        auto result = co_await dialWebSocket(server.url(), {}, 300ms);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(result.error, std::string(prefix) + "failed to send handshake request: read answer: timed out");
        EXPECT_FALSE(result.response);
        EXPECT_GE(took, 300ms);
        EXPECT_LT(took, 1500ms);
    });
}

TEST(Dial, CancellationAbandonsTheDialAndClosesItsConnection) {
    run([]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto ex = co_await asio::this_coro::executor;
        Latch serverSawEnd(ex);
        TestServer server(ex, [&](ServerConn& c) -> asio::awaitable<void> {
            co_await c.readRequest();
            char byte;
            co_await c.stream->async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
            serverSawEnd.set();
        });
        asio::steady_timer stop(ex, 100ms);
        const auto start = std::chrono::steady_clock::now();
        // The || operator runs both awaitables and cancels the loser once the first one completes.
        // Index 1 means the 100ms timer won, so the dial was cancelled partway.
        auto winner = co_await (dialWebSocket(server.url(), {}, 10s) ||
                                stop.async_wait(asio::as_tuple(asio::use_awaitable)));
        EXPECT_EQ(winner.index(), 1u);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        // The server's one-byte read ends only when the client's socket goes away, so this proves
        // cancellation closed the dial's connection within a second.
        EXPECT_TRUE(co_await serverSawEnd.wait(1000ms));
    });
}

TEST(Dial, FollowsRedirectsAndGuardsCredentials) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        TestServer final_(ex, echoServer());
        TestServer otherHost(ex, echoServer());
        // One server plays two hops: /start redirects to /hop on itself, /hop redirects to final_
        // on the same host, and /away redirects to a different host name. Any other path gets an
        // empty Location.
        TestServer first(ex, [&](ServerConn& c) -> asio::awaitable<void> {
            if (!co_await c.readRequest()) {
                co_return;
            }
            const std::string line = c.request.substr(0, c.request.find("\r\n"));
            std::string location;
            if (line.starts_with("GET /start ")) {
                location = "/hop";  // relative, same server
            } else if (line.starts_with("GET /hop ")) {
                location = final_.url("/same-host", "ws");  // same host, other port
            } else if (line.starts_with("GET /away ")) {
                location = otherHost.url("/other-host", "ws", "localhost");
            }
            co_await c.send("HTTP/1.1 307 Temporary Redirect\r\nLocation: " + location +
                            "\r\nContent-Length: 0\r\n\r\n");
        });
        const HeaderList extra{{"Authorization", "Bearer tok"}, {"X-Tunnel-Port", "3000"}};

        auto kept = co_await dialWebSocket(first.url("/start"), extra, 5s);
        EXPECT_EQ(kept.error, "");
        // Two requests on the first server are /start and /hop, which shows the relative Location
        // was resolved against the current URL.
        EXPECT_EQ(first.requests().size(), 2u);
        EXPECT_EQ(final_.requests().size(), 1u);
        if (!final_.requests().empty()) {
            EXPECT_TRUE(final_.requests()[0].starts_with("GET /same-host HTTP/1.1\r\n"));
            // A change of port alone keeps the Authorization header.
            EXPECT_NE(final_.requests()[0].find("Authorization: Bearer tok"), std::string::npos);
        }

        auto dropped = co_await dialWebSocket(first.url("/away"), extra, 5s);
        EXPECT_EQ(dropped.error, "");
        EXPECT_EQ(otherHost.requests().size(), 1u);
        if (!otherHost.requests().empty()) {
            const auto& request = otherHost.requests()[0];
            EXPECT_TRUE(request.starts_with("GET /other-host HTTP/1.1\r\n"));
            // The Host header follows the redirect target's name.
            EXPECT_NE(request.find("Host: localhost:"), std::string::npos);
            // On a different host the Authorization header is dropped, while the other extra
            // header below is still sent.
            EXPECT_EQ(request.find("Authorization"), std::string::npos) << "credentials went to another host";
            EXPECT_NE(request.find("X-Tunnel-Port: 3000"), std::string::npos);
        }
        for (auto* r : {&kept, &dropped}) {
            if (r->conn) {
                co_await r->conn->Close();
            }
        }
    });
}

TEST(Dial, RedirectLoopEndsAtTheTimeLimit) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Every answer redirects to /again, so the chain never ends on its own and only the 400ms
        // limit stops it.
        TestServer server(ex,
                          answer([](const ServerConn&) { return "HTTP/1.1 302 Found\r\nLocation: /again\r\n\r\n"; }));
        auto result = co_await dialWebSocket(server.url(), {}, 400ms);
        EXPECT_TRUE(result.error.starts_with(std::string(prefix) + "failed to send handshake request: "));
        EXPECT_TRUE(result.error.ends_with("timed out")) << result.error;
        // More than two connections within 400ms show that several hops ran before the limit was
        // hit.
        EXPECT_GT(server.connections(), 2);
    });
}

TEST(Dial, RedirectWithoutLocationIsARefusal) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // A 302 with no Location cannot be followed, so it is returned like any other refusal,
        // with its status and body.
        TestServer server(ex,
                          answerWith("HTTP/1.1 302 Found\r\nContent-Length: 5\r\n\r\nmoved"));
        auto result = co_await dialWebSocket(server.url(), {}, 5s);
        EXPECT_TRUE(result.response && result.response->status == 302 && result.response->body == "moved");
    });
}

}  // namespace
}  // namespace wstest
