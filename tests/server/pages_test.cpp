/*
 * Checks the server's HTTP answers and HTML pages as raw strings: refusals as plain text, HEAD
 * answers, escaping of the host in the not-found page, and the landing page built from SiteInfo.
 */
#include "server/pages.h"

#include <gtest/gtest.h>

namespace server {
namespace {

using namespace std::chrono_literals;

TEST(Pages, RefusalIsPlainTextTheClientShowsAsIs) {
    // The refusal body is the message plus a newline: "invalid token" is 13 bytes, so
    // Content-Length is 14.
    EXPECT_EQ(refusalResponse(401, "invalid token"),
              "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: 14\r\nCache-Control: no-store\r\nConnection: close\r\n\r\ninvalid token\n");
}

TEST(Pages, HeadAnswerHasTheLengthButNoBody) {
    // With the last argument true, the head still gives the body's length (8 for "<p>x</p>"), but
    // the response ends right after the blank line.
    auto response = httpResponse(404, "text/html", "<p>x</p>", true);
    EXPECT_NE(response.find("Content-Length: 8\r\n"), std::string::npos);
    EXPECT_TRUE(response.ends_with("\r\n\r\n"));
}

TEST(Pages, HostTextIsEscaped) {
    auto page = notFoundPage("<script>x</script>.localhost");
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;"), std::string::npos);
}

TEST(Pages, LandingPageTellsHowToConnect) {
    SiteInfo site{"http", "localhost:8080", 10min, true};
    auto page = landingPage(site);
    EXPECT_NE(page.find("LANBEAM_SERVER=http://localhost:8080 lanbeam http 3000"), std::string::npos);
    EXPECT_NE(page.find("lanbeam auth &lt;token&gt;"), std::string::npos);
    EXPECT_NE(page.find("http://myapp.localhost:8080"), std::string::npos);
    EXPECT_NE(page.find("10m"), std::string::npos);
    // The last field being false makes the page say that there are no accounts.
    SiteInfo guestsOnly{"https", "t.example.com", 10min, false};
    EXPECT_NE(landingPage(guestsOnly).find("no accounts"), std::string::npos);
}

}  // namespace
}  // namespace server
