// A real browser loads a page with a script and an image through the tunnel.
#include <gtest/gtest.h>

#include "e2e/e2e_env.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Three temporary directories hold the client's home, the site files and a fresh browser profile.
TEST(Browser, PageWithScriptAndImageRendersThroughTheTunnel) {
    TempDir home;
    TempDir site;
    TempDir profile;
    site.write("index.html",
               "<!doctype html><html><head><title>demo</title></head><body>"
               "<img id=\"logo\" src=\"logo.svg\" alt=\"logo\">"
               "<p id=\"status\">script did not run</p><script src=\"app.js\"></script></body></html>\n");
    // The script sets the status text only after the load event and reads the image's natural
    // size. The expected "48x32" therefore proves both the script and the image were fetched
    // through the tunnel and the image decoded.
    site.write("app.js",
               "window.addEventListener('load', () => {\n"
               "  const img = document.getElementById('logo');\n"
               "  document.getElementById('status').textContent =\n"
               "    'script ran, image ' + img.naturalWidth + 'x' + img.naturalHeight;\n"
               "});\n");
    site.write("logo.svg",
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"48\" height=\"32\">"
               "<rect width=\"48\" height=\"32\" fill=\"#2a7\"/></svg>\n");
    // Order matters: the app and the service print their ports first, the client is given both,
    // and waitForLink blocks until the client prints its public link.
    auto app = startApp({"http", site.path().string()});
    auto service = startService({});
    auto client = startLanbeam(home, service.port, {"http", std::to_string(app.port)});
    auto link = waitForLink(*client);

    testsupport::ProcessOptions chromium;
    // --dump-dom prints the DOM after the page has loaded, and the test searches that output for
    // the status paragraph.
    chromium.args = {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--user-data-dir=" + profile.path().string(), "--dump-dom", link + "/"};
    // Proxy variables are removed so the browser reaches the link directly.
    chromium.unsetEnv = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};
    chromium.timeout = 60s;
    auto page = testsupport::runProcess(chromium);
    EXPECT_EQ(page.exitCode, 0) << page.err;
    EXPECT_NE(page.out.find("<p id=\"status\">script ran, image 48x32</p>"), std::string::npos) << page.out;
    // Later requests on a kept-alive connection are not logged, so only the page is sure to be.
    EXPECT_TRUE(client->waitForOut("GET    / "));
}

}  // namespace
}  // namespace e2e
