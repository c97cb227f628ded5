// What a user of lanbeam sees against the real service: banners, refusals,
// expiry, and a service restart.
#include <filesystem>
#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "e2e/e2e_env.h"
#include "support/local_http_app.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// The same page is served at "/" and at "/index.html", so a fetch of either path can be checked
// against it.
const std::string page = "<h1>hello from the local app</h1>\n";

// The local app is in-process, so the tests that need no Linux program run
// on Windows too.
class TunnelFlows : public ::testing::Test {
protected:
    TempDir home;
    testsupport::LocalHttpApp app{{{"/", page}, {"/index.html", page}}};

    // The app's port as text, for the client's command line and the expected Forwarding line.
    std::string appPort() const { return std::to_string(app.port()); }
};

TEST_F(TunnelFlows, GuestGetsABannerWithExpiryAndRequestsArriveAndAreLogged) {
    auto service = startService({});
    auto client = startLanbeam(home, service.port, {"http", appPort()});
    auto link = waitForLink(*client);
    std::string servicePort = std::to_string(service.port);
    EXPECT_TRUE(std::regex_match(link, std::regex("http://[a-z][a-z0-9]{9}\\.localhost:" + servicePort))) << link;
    EXPECT_TRUE(client->waitForOut("Expires"));
    auto out = client->out();
    EXPECT_NE(out.find("Guest mode: you get a random link that works for 10 minutes."), std::string::npos);
    EXPECT_NE(out.find("  Forwarding  " + link + "  ->  http://localhost:" + appPort() + "\n"), std::string::npos);
    // Only the shape of the clock time is checked, because the expiry time depends on when the
    // test runs.
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(  Expires     \d\d:\d\d \(in 10 min\)\n)"))) << out;

    auto fetched = curl({link + "/index.html"});
    EXPECT_EQ(fetched.exitCode, 0) << fetched.err;
    EXPECT_EQ(fetched.out, page);
    EXPECT_TRUE(client->waitForOut("/index.html"));
    EXPECT_TRUE(std::regex_search(client->out(), std::regex(R"(  \d\d:\d\d:\d\d  GET    /index.html +200  )")))
        << client->out();

    // After an interrupt the client must end with exit code 0 and "bye" as its last output line.
    client->interrupt();
    auto end = client->waitExit();
    EXPECT_EQ(end.exitCode, 0);
    EXPECT_TRUE(end.out.ends_with("\nbye\n")) << end.out;
    EXPECT_TRUE(service.process->waitForOut("online for a guest"));
}

TEST_F(TunnelFlows, AccountChoosesItsName) {
    // The tokens file holds one "token user" pair per line, and a line starting with '#' is a
    // comment.
    auto tokens = home.write("tokens", "# test accounts\ns3cret-alice alice\n");
    auto service = startService({"--tokens", tokens.string(), "--notice", "welcome to the test service"});
    auto client = startLanbeam(home, service.port, {"http", appPort(), "shop", "--token", "s3cret-alice"});
    auto link = waitForLink(*client);
    EXPECT_EQ(link, "http://shop.localhost:" + std::to_string(service.port));
    EXPECT_TRUE(client->waitForOut("Note"));
    auto out = client->out();
    EXPECT_NE(out.find("  lanbeam  online  as alice\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  Note        welcome to the test service\n"), std::string::npos) << out;
    // Account tunnels do not expire, so the banner has no Expires line.
    EXPECT_EQ(out.find("Expires"), std::string::npos);

    auto fetched = curl({link + "/"});
    EXPECT_EQ(fetched.out, page);
    client->terminate();
    EXPECT_EQ(client->waitExit().exitCode, 0);
    // The service's log must not contain the token text, even after a tunnel was granted with it.
    EXPECT_EQ(service.process->out().find("s3cret"), std::string::npos) << "a token reached the log";
}

TEST_F(TunnelFlows, RefusalsReachTheUserAndEndTheClient) {
    auto tokens = home.write("tokens", "s3cret-alice alice\n");
    auto service = startService({"--tokens", tokens.string(), "--reserve", "billing"});
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"http", appPort(), "shop", "--token", "wrong"}, "error: invalid token\n"},
        {{"http", appPort(), "billing", "--token", "s3cret-alice"}, "error: the name \"billing\" is reserved\n"},
    };
    // Each refused client must end by itself with exit code 1 and the service's message as its
    // whole stderr. There is no interrupt, so a client that hangs fails after 20 seconds.
    for (const auto& c : cases) {
        auto client = startLanbeam(home, service.port, c.args);
        auto end = client->waitExit(20s);
        EXPECT_EQ(end.exitCode, 1) << c.error;
        EXPECT_EQ(end.err, c.error);
    }
}

TEST_F(TunnelFlows, GuestLinkExpiresAndTheClientEndsWithTheHint) {
    // A 3-second TTL lets the expiry happen well within the 20-second wait below.
    auto service = startService({"--guest-ttl", "3s"});
    auto client = startLanbeam(home, service.port, {"http", appPort()});
    waitForLink(*client);
    auto end = client->waitExit(20s);
    EXPECT_EQ(end.exitCode, 0);
    std::string site = "http://localhost:" + std::to_string(service.port);
    // The hint names the service's own site, built from the same port the client was pointed at.
    EXPECT_TRUE(end.out.ends_with("\n  tunnel closed: expired\n"
                                  "  run the same command again for a new link, or log in at " + site +
                                  " for a permanent one\n"))
        << end.out;
    EXPECT_TRUE(service.process->waitForOut("expired"));
}

TEST_F(TunnelFlows, ServiceRestartKeepsTheLink) {
    auto service = startService({});
    // The port is kept so that the restarted service listens where the client keeps reconnecting.
    unsigned short port = service.port;
    auto client = startLanbeam(home, port, {"http", appPort()});
    auto link = waitForLink(*client);
    EXPECT_EQ(curl({link + "/index.html"}).exitCode, 0);

    service.process->terminate();
    EXPECT_EQ(service.process->waitExit().exitCode, 0);
    // Waits until the client has noticed the drop before the new service starts, so the reconnect
    // path is what gets tested.
    EXPECT_TRUE(client->waitForErr("connection lost"));
    auto restarted = startService({}, port);
    // The client comes back on its own and asks for the same name with its guest id.
    ASSERT_TRUE(waitForCount(*client, "Forwarding", 2, 15s)) << client->out() << client->err();
    // waitForLink reads the latest banner, so this compares the link from after the restart with
    // the first one.
    EXPECT_EQ(waitForLink(*client), link);
    auto fetched = curl({link + "/index.html"});
    EXPECT_EQ(fetched.out, page);
    client->interrupt();
    EXPECT_EQ(client->waitExit().exitCode, 0);
}

// A certificate for the service and the one public name the test uses.
std::filesystem::path makeCertificate(const TempDir& dir) {
    // Makes a self-signed P-256 certificate with an unencrypted key (-nodes). Its names cover
    // localhost and shop.localhost, the service host and the one tunnel name the TLS test asks
    // for.
    testsupport::ProcessOptions openssl;
    openssl.args = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-days", "2", "-subj", "/CN=localhost", "-addext",
                    "subjectAltName=DNS:localhost,DNS:shop.localhost", "-keyout", (dir.path() / "key.pem").string(),
                    "-out", (dir.path() / "cert.pem").string()};
    auto result = testsupport::runProcess(openssl);
    // A failed openssl run throws, and the exception carries openssl's stderr.
    if (result.exitCode != 0) {
        throw std::runtime_error("openssl req failed: " + result.err);
    }
    return dir.path() / "cert.pem";
}

TEST_F(TunnelFlows, TlsServiceCarriesTheTunnelOverWssAndServesHttps) {
    TempDir keys;
    auto cert = makeCertificate(keys);
    auto tokens = home.write("tokens", "s3cret-alice alice\n");
    auto service = startService({"--tls-cert", cert.string(), "--tls-key", (keys.path() / "key.pem").string(),
                                 "--tokens", tokens.string()});
    std::string servicePort = std::to_string(service.port);
    // An https LANBEAM_SERVER makes the client reach the service over TLS. SSL_CERT_FILE makes the
    // self-signed certificate its trust bundle.
    auto client = startLanbeam(home, service.port, {"http", appPort(), "shop", "--token", "s3cret-alice"},
                               {{"LANBEAM_SERVER", "https://localhost:" + servicePort},
                                {"SSL_CERT_FILE", cert.string()}});
    auto link = waitForLink(*client);
    EXPECT_EQ(link, "https://shop.localhost:" + servicePort);

    // curl trusts the same certificate through --cacert, so the public side is also served over
    // HTTPS.
    auto fetched = curl({"--cacert", cert.string(), link + "/index.html"});
    EXPECT_EQ(fetched.exitCode, 0) << fetched.err;
    EXPECT_EQ(fetched.out, page);
    client->interrupt();
    EXPECT_EQ(client->waitExit().exitCode, 0);
}

TEST_F(TunnelFlows, UntrustedServiceCertificateIsRetriedNotAccepted) {
    TempDir keys;
    auto cert = makeCertificate(keys);
    auto service = startService({"--tls-cert", cert.string(), "--tls-key", (keys.path() / "key.pem").string()});
    auto client = startLanbeam(home, service.port, {"http", appPort()},
                               {{"LANBEAM_SERVER", "https://localhost:" + std::to_string(service.port)},
                                {"SSL_CERT_FILE", (keys.path() / "no-such-bundle.pem").string()}});
    // The client reports the failed dial on stderr and keeps retrying. It must never print a
    // banner, and an interrupt still ends it with code 0.
    EXPECT_TRUE(client->waitForErr("cannot connect (failed to WebSocket dial: ", 15s)) << client->err();
    EXPECT_EQ(client->out().find("Forwarding"), std::string::npos);
    client->interrupt();
    EXPECT_EQ(client->waitExit().exitCode, 0);
}

}  // namespace
}  // namespace e2e
