/*
 * Windows backend for child processes: start creates two anonymous pipes and runs the program with
 * CreateProcessW, its input and output on the child's ends. Impl keeps the process handle and our
 * ends. readLine and discardPending look into the output pipe with PeekNamedPipe and read only
 * what is there, so they never block. running and kill close the process handle and both pipes
 * once the child has ended, so later writes report broken_pipe. The calls for this process's own
 * resources do nothing, except usableCpus.
 */
#include <windows.h>

#include <algorithm>
#include <thread>

#include "platform/charset/charset.h"
#include "platform/process/process.h"
#include "platform/process/process_common.h"

namespace qor::process {

namespace {

// The default argument is evaluated at each call; callers that must keep a code across other calls
// save it and pass it in.
std::error_code lastError(DWORD code = GetLastError()) { return {static_cast<int>(code), std::system_category()}; }

void closeHandle(HANDLE& h) {
  // The handle is nulled after closing, so a second call does nothing.
  if (h) CloseHandle(h);
  h = nullptr;
}

// One argument as the C runtime's command-line parser reads it back: quoted when it holds a
// blank, a tab or a quote (or is empty); backslashes doubled only before a quote.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  // An empty argument must be quoted, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (auto it = arg.begin();; ++it) {
    std::size_t slashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++slashes;
    }
    if (it == arg.end()) {
      line.append(slashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      // The doubled backslashes stay literal, and one more escapes the quote: x\"y becomes
      // "x\\\"y".
      line.append(slashes * 2 + 1, L'\\');
    } else {
      // Backslashes not followed by a quote are literal and copied as they are.
      line.append(slashes, L'\\');
    }
    line += *it;
  }
  line += L'"';
}

// Each UTF-16 unit is copied into a wchar_t, which is 16 bits on Windows.
std::wstring wide(const std::string& utf8) {
  const std::u16string u = charset::utf8ToUtf16(utf8);
  return std::wstring(u.begin(), u.end());
}

}  // namespace

std::string platformProgramName(std::string_view windowsName) { return std::string(windowsName); }

struct Child::Impl {
  HANDLE process = nullptr;
  DWORD pid = 0;
  HANDLE in = nullptr;   // our end of the child's standard input
  HANDLE out = nullptr;  // our end of the child's standard output
  detail::LineReader reader;

  void closePipes() {
    closeHandle(in);
    closeHandle(out);
  }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Child::~Child() { kill(); }

std::unique_ptr<Child> Child::start(const std::string& program, const std::vector<std::string>& args,
                                    std::error_code& ec) {
  ec.clear();
  // The pipe handles are created inheritable, so CreateProcessW with bInheritHandles TRUE can hand
  // the child's ends over.
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE inRead = nullptr, inWrite = nullptr, outRead = nullptr, outWrite = nullptr;
  if (!CreatePipe(&inRead, &inWrite, &sa, 0)) {
    ec = lastError();
    return nullptr;
  }
  if (!CreatePipe(&outRead, &outWrite, &sa, 0)) {
    ec = lastError();
    CloseHandle(inRead);
    CloseHandle(inWrite);
    return nullptr;
  }
  // Only the child's ends are inherited.
  SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  // If inWrite were inherited, the child would hold its own input's write end and never see end of
  // input after we close ours.
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);

  std::wstring exe = wide(program);
  std::replace(exe.begin(), exe.end(), L'/', L'\\');
  std::wstring line;
  // The quoted program path also becomes the first word of the command line, the child's argv[0].
  appendQuoted(line, exe);
  for (const auto& a : args) {
    line += L' ';
    appendQuoted(line, wide(a));
  }

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inRead;
  si.hStdOutput = outWrite;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  // Giving the application name means the path is used as given, not searched. The command line is
  // passed as writable data because CreateProcessW may modify it.
  const BOOL ok =
      CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  // The error is saved before the CloseHandle calls below can overwrite it.
  const DWORD err = GetLastError();
  // Our copies of the child's ends are closed, so the output pipe breaks once the child exits and
  // reads then report the end.
  CloseHandle(inRead);
  CloseHandle(outWrite);
  if (!ok) {
    CloseHandle(inWrite);
    CloseHandle(outRead);
    ec = lastError(err);
    return nullptr;
  }
  // Only the process handle is kept; the thread handle is not needed.
  CloseHandle(pi.hThread);
  auto impl = std::make_unique<Impl>();
  impl->process = pi.hProcess;
  impl->pid = pi.dwProcessId;
  impl->in = inWrite;
  impl->out = outRead;
  return std::unique_ptr<Child>(new Child(std::move(impl)));
}

long Child::id() const { return static_cast<long>(impl_->pid); }

std::error_code Child::write(std::string_view data) {
  while (!data.empty()) {
    if (!impl_->in) return std::make_error_code(std::errc::broken_pipe);
    DWORD n = 0;
    // 1 << 20 is 1,048,576 bytes per call, which keeps the count within a DWORD. A partial write
    // leaves the rest for the next pass.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
    if (!WriteFile(impl_->in, data.data(), chunk, &n, nullptr)) return lastError();
    data.remove_prefix(n);
  }
  return {};
}

// The lambda captures the handle value as it is at this call.
ReadResult Child::readLine(std::string& line, Clock::time_point deadline, std::error_code& ec) {
  HANDLE h = impl_->out;
  return impl_->reader.readLine(
      line, deadline, ec, [h](char* buf, std::size_t size, Clock::time_point until, std::error_code& err) -> long {
        if (!h) {
          err = std::make_error_code(std::errc::bad_file_descriptor);
          return -1;
        }
        // Anonymous pipes have no overlapped reads: look, then read what is there.
        for (;;) {
          DWORD avail = 0;
          if (!PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) {
            const DWORD e = GetLastError();
            // ERROR_BROKEN_PIPE means every write end is closed: the end of output, returned as 0.
            if (e == ERROR_BROKEN_PIPE) return 0;
            err = lastError(e);
            return -1;
          }
          if (avail > 0) {
            DWORD n = 0;
            // Asking for no more than is available keeps ReadFile from blocking.
            if (!ReadFile(h, buf, static_cast<DWORD>(std::min<std::size_t>(size, avail)), &n, nullptr)) {
              const DWORD e = GetLastError();
              if (e == ERROR_BROKEN_PIPE) return 0;
              err = lastError(e);
              return -1;
            }
            return static_cast<long>(n);
          }
          // The deadline is checked only while nothing is available. The 5 ms sleep means a
          // timeout can come a few milliseconds after the deadline.
          if (Clock::now() >= until) return -2;
          Sleep(5);
        }
      });
}

void Child::discardPending() {
  impl_->reader.clear();
  if (!impl_->out) return;
  char buf[4096];
  for (;;) {
    DWORD avail = 0;
    // Stops at the first empty look or any error; it never waits.
    if (!PeekNamedPipe(impl_->out, nullptr, 0, nullptr, &avail, nullptr) || avail == 0) return;
    DWORD n = 0;
    if (!ReadFile(impl_->out, buf, static_cast<DWORD>(std::min<std::size_t>(sizeof buf, avail)), &n, nullptr) || n == 0)
      return;
  }
}

bool Child::running() {
  if (!impl_->process) return false;
  // Only WAIT_TIMEOUT counts as still running; any other result is treated as ended.
  if (WaitForSingleObject(impl_->process, 0) == WAIT_TIMEOUT) return true;
  closeHandle(impl_->process);
  impl_->pid = 0;
  impl_->closePipes();
  return false;
}

void Child::kill() {
  if (impl_->process) {
    TerminateProcess(impl_->process, 1);
    // Waits at most 5 seconds for the termination; the handle is closed either way.
    WaitForSingleObject(impl_->process, 5000);
    closeHandle(impl_->process);
    impl_->pid = 0;
  }
  impl_->closePipes();
}

// Windows sockets are handles, not descriptors under a soft limit.
void raiseOpenFileLimit(std::size_t) {}

// No affinity is asked for here, so the count is all logical processors.
int usableCpus() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

// The Windows heap gives large blocks back as they are freed.
void giveFreeHeapBack() {}
void keepLargeBlocksOutOfTheHeap() {}

}  // namespace qor::process
