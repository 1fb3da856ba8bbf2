// The user's configuration folder and the atomic replacement of a file in it,
// on Windows. Needs shell32 and ole32.
#include <windows.h>
// After windows.h, which they need.
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>

#include "platform/platform.h"

namespace tf {

namespace fs = std::filesystem;

namespace {

std::error_code lastError() { return {static_cast<int>(GetLastError()), std::system_category()}; }

// The roaming application-data folder, e.g. C:\Users\Ann\AppData\Roaming.
fs::path appData() {
  PWSTR dir = nullptr;
  fs::path out;
  if (SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &dir) == S_OK) out = dir;
  CoTaskMemFree(dir);
  if (out.empty()) {
    if (const wchar_t* env = _wgetenv(L"APPDATA"); env != nullptr && env[0] != L'\0') out = env;
  }
  return out;
}

}  // namespace

fs::path addressesPath() {
  const fs::path base = appData();
  if (base.empty() || !base.is_absolute()) return {};
  return base / L"Tavorinex Finder" / L"addresses";
}

std::error_code replaceFile(const fs::path& path, std::string_view contents) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return ec;

  // The user's profile folder is readable only by the user already; the new
  // file inherits its permissions.
  const fs::path temp =
      path.parent_path() / (L"." + path.filename().wstring() + L"." + std::to_wstring(GetCurrentProcessId()) +
                            L"." + std::to_wstring(GetTickCount64()) + L".tmp");
  HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError();
  while (!contents.empty() && !ec) {
    const DWORD chunk = contents.size() > 1u << 20 ? 1u << 20 : static_cast<DWORD>(contents.size());
    DWORD written = 0;
    if (!WriteFile(h, contents.data(), chunk, &written, nullptr) || written == 0) {
      ec = lastError();
    } else {
      contents.remove_prefix(written);
    }
  }
  if (!ec && !FlushFileBuffers(h)) ec = lastError();
  CloseHandle(h);
  // A virus scanner, an indexer or an editor may hold the file open without
  // delete sharing for a moment: try again for about a second.
  for (int attempt = 0; !ec; ++attempt) {
    if (MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) break;
    const DWORD error = GetLastError();
    const bool held = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
    if (!held || attempt == 10) {
      ec = {static_cast<int>(error), std::system_category()};
      break;
    }
    Sleep(100);
  }
  if (ec) DeleteFileW(temp.c_str());
  return ec;
}

}  // namespace tf
