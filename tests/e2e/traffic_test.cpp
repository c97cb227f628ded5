// Traffic through the tunnel: many requests at once, large bodies both ways,
// and a WebSocket app.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "e2e/e2e_env.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Reads the whole file in binary mode, so downloaded bytes are compared without newline
// translation. A file that cannot be opened gives an empty string, and the comparison then fails
// instead of throwing.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// Each test gets its own service, started while the fixture is built. `home` holds the client's
// settings and the files curl writes, and `site` is the directory the local app serves.
class Traffic : public ::testing::Test {
protected:
    TempDir home;
    TempDir site;
    Started service = startService({});

    // The client goes into the caller's pointer so that it stays alive while the test sends
    // requests. The call blocks until the banner shows the public link.
    std::string share(unsigned short appPort, std::unique_ptr<ChildProcess>& client) {
        client = startLanbeam(home, service.port, {"http", std::to_string(appPort)});
        return waitForLink(*client);
    }
};

TEST_F(Traffic, HundredConcurrentRequestsAllArriveWithTheirOwnAnswers) {
    for (int i = 0; i < 100; ++i) {
        site.write("page" + std::to_string(i) + ".txt", "page number " + std::to_string(i) + "\n");
    }
    auto app = startApp({"http", site.path().string()});
    std::unique_ptr<ChildProcess> client;
    auto link = share(app.port, client);
    // With --parallel-immediate curl opens new connections rather than waiting to multiplex.
    // Together with a cap of 100, all 100 requests can be in flight through the tunnel at once.
    std::vector<std::string> args{"--parallel", "--parallel-immediate", "--parallel-max", "100"};
    for (int i = 0; i < 100; ++i) {
        args.push_back(link + "/page" + std::to_string(i) + ".txt");
        args.push_back("-o");
        // Each answer goes to its own file, so a mixed-up answer shows up as the wrong page number
        // in the wrong file.
        args.push_back((home.path() / ("got" + std::to_string(i))).string());
    }
    auto result = curl(args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(readFile(home.path() / ("got" + std::to_string(i))), "page number " + std::to_string(i) + "\n");
    }
    // The client may print its request log after curl has already exited, so this waits for all
    // 100 log lines marked 200.
    EXPECT_TRUE(waitForCount(*client, " 200  ", 100, 10s));
}

TEST_F(Traffic, MegabytesGoBothWaysUnchanged) {
    // The extra 17 bytes keep the size off a power of two: 8 MiB + 17 = 8388625 bytes.
    auto big = patternBytes(8 * 1024 * 1024 + 17);
    site.write("big.bin", big);
    auto upload = home.write("upload.bin", patternBytes(6 * 1024 * 1024 + 5));
    auto app = startApp({"http", site.path().string()});
    std::unique_ptr<ChildProcess> client;
    auto link = share(app.port, client);

    auto down = home.path() / "down.bin";
    auto got = curl({link + "/big.bin", "-o", down.string()});
    EXPECT_EQ(got.exitCode, 0) << got.err;
    EXPECT_TRUE(readFile(down) == big) << "download differs";

    auto echoed = home.path() / "echoed.bin";
    // --data-binary sends the file's bytes as they are, and the app's /echo path answers with the
    // same body.
    auto sent = curl({link + "/echo", "--data-binary", "@" + upload.string(), "-H",
                      "Content-Type: application/octet-stream", "-o", echoed.string()});
    EXPECT_EQ(sent.exitCode, 0) << sent.err;
    EXPECT_TRUE(readFile(echoed) == readFile(upload)) << "upload differs";
}

TEST_F(Traffic, WebSocketAppWorksThroughTheTunnel) {
    auto app = startApp({"ws"});
    std::unique_ptr<ChildProcess> client;
    auto link = share(app.port, client);
    std::string host = link.substr(link.find("://") + 3);
    auto result = runApp({"ws-client", std::to_string(service.port), host, "first", "second message",
                          std::string(100000, 'x')});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The ws client prints each echoed message on its own line, in order, including the
    // 100000-byte one.
    EXPECT_EQ(result.out, "first\nsecond message\n" + std::string(100000, 'x') + "\n");
    // The WebSocket upgrade is logged by the client with status 101.
    EXPECT_TRUE(client->waitForOut(" 101  "));
}

}  // namespace
}  // namespace e2e
