/*
 * Windows side of the file-system helpers, working on wide strings. Folder lookups use the
 * environment and the module's file name, with the working folder as the last fallback. Both
 * writers open with CREATE_ALWAYS, which empties an existing file, and write in chunks that fit a
 * DWORD. writeAtomically then moves the temporary file over the name, flushing through when asked,
 * and deletes it on failure; perm is unused.
 */
#include <windows.h>

#include <cstdlib>
#include <vector>

#include "platform/fs/fs.h"

namespace qor::fs {
namespace {

std::wstring env(const wchar_t* name) {
  // With a null buffer the call returns the size needed, including the terminator; zero means
  // unset or empty, and both are treated as absent.
  const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(name, v.data(), n);
  // The second call returns the length without the terminator, which the resize trims off.
  v.resize(got);
  return v;
}

}  // namespace

Path appDataDir() {
  if (std::wstring v = env(L"APPDATA"); !v.empty()) return Path(v);
  if (std::wstring v = env(L"USERPROFILE"); !v.empty()) return Path(v) / L"AppData" / L"Roaming";
  return currentDir();
}

Path programDir() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    // A result equal to the buffer size means the name was cut, so the buffer doubles (260, then
    // 520, and so on) until the name fits.
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return currentDir();
    if (n < buf.size()) return Path(std::wstring(buf.data(), n)).parent_path();
    buf.resize(buf.size() * 2);
  }
}

std::error_code writeOwnerOnly(const Path& file, std::string_view bytes) {
  // Share mode 0 keeps other openers out while the file is being written.
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {static_cast<int>(GetLastError()), std::system_category()};
  std::error_code ec;
  while (!ec && !bytes.empty()) {
    DWORD n = 0;
    // WriteFile takes a DWORD count, so at most 2^30 bytes go per call; a partial count still
    // advances the view before a failure ends the loop.
    const DWORD chunk = static_cast<DWORD>(bytes.size() < (1u << 30) ? bytes.size() : (1u << 30));
    if (!WriteFile(h, bytes.data(), chunk, &n, nullptr))
      ec = {static_cast<int>(GetLastError()), std::system_category()};
    bytes.remove_prefix(n);
  }
  CloseHandle(h);
  return ec;
}

std::error_code writeAtomically(const Path& file, std::string_view bytes, std::filesystem::perms, WriteStep* failedAt,
                                Flush flush) {
  const auto sysError = [] { return std::error_code(static_cast<int>(GetLastError()), std::system_category()); };
  const auto createFailed = [&] {
    if (failedAt) *failedAt = WriteStep::Create;
    return sysError();
  };
  const Path tmp = atomicTempFile(file);
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return createFailed();
  std::error_code ec;
  while (!ec && !bytes.empty()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(bytes.size() < (1u << 30) ? bytes.size() : (1u << 30));
    if (!WriteFile(h, bytes.data(), chunk, &n, nullptr)) ec = sysError();
    bytes.remove_prefix(n);
  }
  if (!ec && flush == Flush::ToDisk && !FlushFileBuffers(h)) ec = sysError();
  if (!CloseHandle(h) && !ec) ec = sysError();
  // Write, flush or close errors count as the Write step and a failed move as Create.
  // MOVEFILE_WRITE_THROUGH makes the move return only once it has reached the disk.
  if (ec) {
    if (failedAt) *failedAt = WriteStep::Write;
  } else if (!MoveFileExW(tmp.c_str(), file.c_str(),
                          MOVEFILE_REPLACE_EXISTING | (flush == Flush::ToDisk ? MOVEFILE_WRITE_THROUGH : 0))) {
    ec = createFailed();
  }
  if (ec) DeleteFileW(tmp.c_str());
  return ec;
}

// No owner-only rights are set here; the new folder takes its inherited rights.
bool createOwnerOnlyDirectory(const Path& dir, std::error_code& ec) { return createDirectories(dir, ec); }

}  // namespace qor::fs
