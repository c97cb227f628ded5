// Windows-only pieces of the platform layer that tests reach directly.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <windows.h>

namespace lanbeam::platform {

// UTF-8 <-> UTF-16. Invalid input becomes U+FFFD rather than failing.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The handler installed with SetConsoleCtrlHandler while a StopSignals
// watcher lives. Returns FALSE (not handled) when no watcher is active.
BOOL WINAPI consoleCtrlHandler(DWORD event);

// How long a close, log-off or shut-down handler waits for runFinished().
// Windows ends the process about 5 s after such an event in any case.
void setRunFinishedTimeout(std::chrono::milliseconds timeout);

}  // namespace lanbeam::platform
