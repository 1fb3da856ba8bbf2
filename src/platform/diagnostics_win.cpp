// Diagnostics on Windows: a GUI program has no stderr, so the lines go to a
// small file in the user's local application data, and a failure to start is
// also shown in a message box. Needs shell32, ole32 and user32 (linked by default).
#include <windows.h>
// After windows.h, which they need.
#include <knownfolders.h>
#include <shlobj.h>

#include <climits>
#include <string>

#include "platform/platform.h"

namespace tf {

namespace fs = std::filesystem;

namespace {

constexpr LONGLONG maxLogSize = LONGLONG{64} * 1024;

// UTF-8 to UTF-16; the program's text is UTF-8 throughout.
std::wstring wide(std::string_view text) {
  if (text.empty() || text.size() > INT_MAX / 2) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return {};
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// %LOCALAPPDATA%\Tavorinex Finder\diagnostics.txt: local, as a log is of
// this computer alone. Empty when the folder has no name.
fs::path logPath() {
  PWSTR dir = nullptr;
  fs::path base;
  if (SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &dir) == S_OK) base = dir;
  CoTaskMemFree(dir);
  if (base.empty()) {
    if (const wchar_t* env = _wgetenv(L"LOCALAPPDATA"); env != nullptr && env[0] != L'\0') base = env;
  }
  if (base.empty() || !base.is_absolute()) return {};
  return base / L"Tavorinex Finder" / L"diagnostics.txt";
}

}  // namespace

void diagnostic(std::string_view line) {
  const fs::path path = logPath();
  if (path.empty()) return;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // Opened for appending each time: the system puts each whole write at the
  // end, whichever thread writes, and nothing stays open between lines.
  HANDLE h =
      CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  std::string out(line);
  out += "\r\n";
  LARGE_INTEGER size{};
  if (GetFileSizeEx(h, &size) && size.QuadPart + static_cast<LONGLONG>(out.size()) <= maxLogSize) {
    DWORD written = 0;
    WriteFile(h, out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
  }
  CloseHandle(h);
}

void startDiagnostics() {
  if (const fs::path path = logPath(); !path.empty()) DeleteFileW(path.c_str());
}

void startFailure(std::string_view line) {
  diagnostic(line);
  // The line starts with the program's name, which is the box's title.
  constexpr std::string_view prefix = "tavorinex-finder: ";
  if (line.starts_with(prefix)) line.remove_prefix(prefix.size());
  MessageBoxW(nullptr, wide(line).c_str(), L"Tavorinex Finder", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

void portRefused(uint16_t port) {
  const std::string number = std::to_string(port);
  startFailure("tavorinex-finder: Windows refuses this program port " + number +
               " on 127.0.0.1 (access denied). The port may lie in a range reserved by Hyper-V, WSL or "
               "Docker; the command\n\n    netsh interface ipv4 show excludedportrange protocol=tcp\n\nlists "
               "those ranges. Port " +
               number + " must be outside them for Tavorinex Finder to start.");
}

}  // namespace tf
