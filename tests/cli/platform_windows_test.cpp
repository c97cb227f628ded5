// The Windows platform layer: UTF-16 at the edge (arguments, environment,
// paths), whole-file helpers, console output bytes.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>

#include "lanbeam/platform/platform.h"
#include "lanbeam/platform/windows.h"
#include "support/process.h"

namespace lanbeam::platform {
namespace {

namespace fs = std::filesystem;

// Passing both flags to this same binary makes the test framework run only the disabled child test
// below.
const char* const kChildFlag = "--gtest_also_run_disabled_tests";
const char* const kChildFilter = "--gtest_filter=PlatformChild.DISABLED_PrintArguments";

// Run only as a child of the tests below: writes the arguments as startup()
// reads them from the wide command line, between markers that keep them
// apart from the test framework's own output.
TEST(PlatformChild, DISABLED_PrintArguments) {
    std::string out = "<args>\n";
    // Zero and nullptr give startup no arguments, so the list can only come from the process's own
    // wide command line. Index 0, the program path, is skipped.
    auto args = startup(0, nullptr);
    for (std::size_t i = 1; i < args.size(); ++i) {
        out.append("[").append(args[i]).append("]\n");
    }
    writeStdout(out + "</args>\n");
}

// Full path of the running test binary as UTF-8. n is the number of wide characters written into
// buf.
std::string selfPath() {
    wchar_t buf[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
    return narrow(std::wstring_view(buf, n));
}

// Returns the text between the first open marker and the first close marker. When a marker is
// missing, it returns a message holding the whole output, so the failing comparison shows what the
// child printed.
std::string between(const std::string& text, const std::string& open, const std::string& close) {
    auto start = text.find(open);
    auto end = text.find(close);
    if (start == std::string::npos || end == std::string::npos || end < start) {
        return "markers missing in: " + text;
    }
    return text.substr(start + open.size(), end - start - open.size());
}

TEST(PlatformArguments, ReachTheProgramExactlyAsUtf8) {
    // The cases target command-line quoting and conversion. They cover an empty argument, an
    // embedded quote, a trailing backslash, backslashes before a quote, a tab, non-ASCII text and
    // a character outside the BMP.
    const std::vector<std::string> cases = {
        "plain", "with space", "", "quote\"inside", "trailing\\", "back\\\\\"slash", "tab\there",
        "\xc3\xbcnic\xc3\xb8" "de-\xe5\x90\x8d\xe5\x89\x8d",  // "ünicøde-名前"
        "emoji-\xf0\x9f\x98\x80",                            // outside the BMP: a surrogate pair
    };
    testsupport::ProcessOptions o;
    o.args = {selfPath(), kChildFlag, kChildFilter};
    o.args.insert(o.args.end(), cases.begin(), cases.end());
    auto r = testsupport::runProcess(o);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string want;
    // Everything after index 0 is expected, including the two test-framework flags, because the
    // child prints every argument after the program path.
    for (std::string_view arg : o.args) {
        if (arg != o.args[0]) {
            want.append("[").append(arg).append("]\n");
        }
    }
    // "\n" stays "\n": standard output carries the program's bytes unchanged.
    EXPECT_EQ(between(r.out, "<args>\n", "</args>\n"), want);
}

// getEnv must return nullopt for an unset variable but "" for one set to empty. Wide values come
// back as UTF-8, and a 5000-character value must come back whole.
TEST(PlatformEnvironment, TellsUnsetFromEmptyAndConvertsValues) {
    SetEnvironmentVariableW(L"LANBEAM_TEST_VALUE", L"gr\u00fc\u00dfe \u540d\u524d \U0001F600");
    SetEnvironmentVariableW(L"LANBEAM_TEST_EMPTY", L"");
    SetEnvironmentVariableW(L"LANBEAM_TEST_UNSET", nullptr);
    std::wstring longValue(5000, L'x');
    SetEnvironmentVariableW(L"LANBEAM_TEST_LONG", longValue.c_str());

    EXPECT_EQ(getEnv("LANBEAM_TEST_VALUE"), "gr\xc3\xbc\xc3\x9f" "e \xe5\x90\x8d\xe5\x89\x8d \xf0\x9f\x98\x80");
    EXPECT_EQ(getEnv("LANBEAM_TEST_EMPTY"), "");
    EXPECT_EQ(getEnv("LANBEAM_TEST_UNSET"), std::nullopt);
    EXPECT_EQ(getEnv("LANBEAM_TEST_LONG"), std::string(5000, 'x'));
}

class PlatformFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // A non-ASCII directory, as a user name in the AppData path may be.
        root_ = fs::temp_directory_path() / fs::path(L"lanbeam-test-\u00e9\u540d-" + std::to_wstring(GetCurrentProcessId()));
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
};

// configDir returns AppData when it is set and non-empty, and "." otherwise. The round trip shows
// a non-ASCII path survives conversion to UTF-8 and back.
TEST_F(PlatformFiles, ConfigDirIsAppDataOrTheWorkingDirectory) {
    SetEnvironmentVariableW(L"AppData", root_.c_str());
    EXPECT_EQ(configDir(), root_);
    EXPECT_EQ(pathFromUtf8(pathToUtf8(configDir())), root_);
    // Setting to L"" and passing nullptr (which deletes) both fall back to ".". The change stays
    // in this process for later tests.
    SetEnvironmentVariableW(L"AppData", L"");
    EXPECT_EQ(configDir(), fs::path("."));
    SetEnvironmentVariableW(L"AppData", nullptr);
    EXPECT_EQ(configDir(), fs::path("."));
}

TEST_F(PlatformFiles, PathsConvertBothWays) {
    std::string utf8 = pathToUtf8(root_ / "lanbeam" / "config.json");
    EXPECT_NE(utf8.find("lanbeam-test-\xc3\xa9\xe5\x90\x8d-"), std::string::npos) << utf8;
    // The UTF-8 form keeps Windows backslash separators.
    EXPECT_NE(utf8.find("\\lanbeam\\config.json"), std::string::npos) << utf8;
    EXPECT_EQ(pathFromUtf8(utf8), root_ / "lanbeam" / "config.json");
}

// createDirectories returns nullopt on success, and also when the directory already exists.
// writeFileAtomic must replace the earlier content with a 100000-byte body and read back byte for
// byte.
TEST_F(PlatformFiles, WritesReplacesAndReadsWholeFiles) {
    fs::path dir = root_ / "a" / L"\u00f8" / "lanbeam";
    ASSERT_EQ(createDirectories(dir), std::nullopt);
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(createDirectories(dir), std::nullopt) << "an existing directory is fine";

    fs::path file = dir / "config.json";
    std::string first = "{\n  \"token\": \"T\"\n}";
    ASSERT_EQ(writeFileAtomic(file, first), std::nullopt);
    EXPECT_EQ(readFile(file), first);

    std::string second(100000, 'z');
    second += "\r\n\0end";
    ASSERT_EQ(writeFileAtomic(file, second), std::nullopt);
    EXPECT_EQ(readFile(file), second);
    // Nothing but the file itself remains: the temporary file was renamed.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// Error messages start with the operation and a UTF-8 path. For mkdir the path is the file
// standing in the way, not the requested directory. readFile gives nullopt both for a missing file
// and for a directory.
TEST_F(PlatformFiles, ReportsFailuresWithOperationAndPath) {
    fs::path blocker = root_ / "blocker";
    std::ofstream(blocker) << "a file where a directory should be";

    auto mkdirErr = createDirectories(blocker / "lanbeam");
    ASSERT_TRUE(mkdirErr.has_value());
    EXPECT_EQ(mkdirErr->message.rfind("mkdir " + pathToUtf8(blocker) + ": ", 0), 0u) << mkdirErr->message;

    auto writeErr = writeFileAtomic(root_ / "missing" / "config.json", "x");
    ASSERT_TRUE(writeErr.has_value());
    EXPECT_EQ(writeErr->message.rfind("open " + pathToUtf8(root_ / "missing" / "config.json") + ": ", 0), 0u)
        << writeErr->message;

    EXPECT_EQ(readFile(root_ / "missing.json"), std::nullopt);
    EXPECT_EQ(readFile(root_), std::nullopt) << "a directory is no file";
}

}  // namespace
}  // namespace lanbeam::platform
