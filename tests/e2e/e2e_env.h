// The parts of an end-to-end run: the real lanbeam-server, a real local app,
// the real lanbeam client and real curl, each a child process on loopback.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace e2e {

using testsupport::ChildProcess;
using testsupport::ProcessResult;

// A fresh directory, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path write(const std::string& name, const std::string& content) const;

private:
    std::filesystem::path path_;
};

struct Started {
    std::unique_ptr<ChildProcess> process;
    unsigned short port = 0;
};

// lanbeam-server on 127.0.0.1 (port 0: a free one) with the extra flags.
Started startService(std::vector<std::string> flags, unsigned short port = 0);
// tests/e2e/app.py in the mode (http DIR, or ws).
Started startApp(std::vector<std::string> args);

// lanbeam with its settings in `home`, against the service on `servicePort`
// (plain http unless `env` names another LANBEAM_SERVER).
std::unique_ptr<ChildProcess> startLanbeam(const TempDir& home, unsigned short servicePort,
                                           std::vector<std::string> args,
                                           const std::map<std::string, std::string>& env = {});
// The public link from the latest banner, once the client printed it.
std::string waitForLink(ChildProcess& client);

// Waits until the standard output holds `text` at least `count` times.
bool waitForCount(ChildProcess& process, const std::string& text, std::size_t count,
                  std::chrono::milliseconds timeout);

ProcessResult curl(std::vector<std::string> args);
ProcessResult runApp(std::vector<std::string> args);

// Bytes that differ at every position, for transfers.
std::string patternBytes(std::size_t size);

}  // namespace e2e
