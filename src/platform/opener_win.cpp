// The browser opened through the shell, on Windows. Needs shell32 and ole32.
#include <objbase.h>
#include <shellapi.h>
#include <windows.h>

#include "platform/platform.h"

namespace tf {

namespace {

std::wstring wide(const std::string& utf8) {
  const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (size <= 0) return {};
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
  return out;
}

}  // namespace

void openBrowser(const std::string& url) {
  const std::wstring target = wide(url);
  if (target.empty()) return;
  // The shell may hand the URL to a COM server; it asks for an apartment.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  // The user's default browser, as "open" on the URL starts it. The shell
  // starts it with no handle of this process (sockets included), and
  // SEE_MASK_NOASYNC lets this return only once it has: the caller may end
  // the process right after. No error box: a failure is ignored.
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = target.c_str();
  info.nShow = SW_SHOWNORMAL;
  (void)ShellExecuteExW(&info);
  if (SUCCEEDED(com)) CoUninitialize();
}

}  // namespace tf
