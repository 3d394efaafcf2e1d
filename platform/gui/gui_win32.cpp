// The Win32 desktop backend of gui.cpp: a hidden top-level window takes the message loop's tasks
// and the tray icon's messages (Shell_NotifyIconW); the log window is a main window holding a
// read-only multi-line EDIT control. Also the Windows forms of starting a program, the
// termination signals and the one-instance lock.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cwchar>
#include <deque>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/gui/gui.h"
#include "platform/gui/backend.h"

namespace qor::gui {

namespace backend {
namespace {

constexpr UINT kTaskMessage = WM_APP + 1;
constexpr UINT kQuitMessage = WM_APP + 2;
constexpr UINT kTrayMessage = WM_APP + 3;
constexpr UINT kDestroyMessage = WM_APP + 4;  // a window destroyed from another thread
constexpr UINT kAppendMessage = WM_USER + 6;  // the log control takes one queued text
constexpr UINT kTrayId = 1;
constexpr UINT_PTR kTrayRetryTimer = 1;
constexpr UINT kTrayRetryMs = 2000;  // until the shell takes the icon
constexpr UINT kFirstMenuId = 1000;
constexpr wchar_t kMainClass[] = L"QorCardMain";
constexpr wchar_t kLogClass[] = L"QorCardLogWindow";

constexpr DWORD kLogWindowExStyle = 0x00010000;  // control parent
constexpr DWORD kEditStyle = 0x10211004;         // visible, vertical scroll bar, tab stop, want-return, multi-line
constexpr DWORD kEditExStyle = 0x00000200;       // client edge

std::wstring wide(std::string_view s, UINT codePage = CP_UTF8) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(codePage, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(codePage, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::error_code lastError() {
  const DWORD e = GetLastError();
  return {static_cast<int>(e ? e : ERROR_GEN_FAILURE), std::system_category()};
}

// Copies text into a fixed field of the notification data, cut to fit.
template <std::size_t N>
void copyField(wchar_t (&field)[N], std::string_view text) {
  const std::wstring w = wide(text);
  const std::size_t n = std::min(w.size(), N - 1);
  std::wmemcpy(field, w.data(), n);
  field[n] = L'\0';
}

HWND g_mainWindow = nullptr;  // takes the tasks and the tray's messages
UINT g_taskbarCreated = 0;
WNDPROC g_editBase = nullptr;  // the EDIT class's own procedure
std::mutex g_taskMutex;
std::deque<std::function<void()>> g_tasks;

void runTasks() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(g_taskMutex);
      if (g_tasks.empty()) return;
      task = std::move(g_tasks.front());
      g_tasks.pop_front();
    }
    task();
  }
}

}  // namespace

// ---- The tray icon -----------------------------------------------------------------------------

struct Tray {
  struct Balloon {
    std::string title, text;
    std::function<void()> shown;
  };
  TrayIcon* owner = nullptr;
  std::mutex m;
  HICON icon = nullptr;
  NOTIFYICONDATAW data{};
  bool wanted = false;  // shown by the owner; added once the shell has taken it
  bool added = false;
  std::vector<Balloon> pending;  // asked for before the icon was added
};

namespace {

std::mutex g_trayMutex;
Tray* g_tray = nullptr;  // the one whose icon is in the notification area

// Hands a balloon to the shell for the added icon; with t.m held.
bool notifyBalloon(Tray& t, const std::string& title, const std::string& text) {
  NOTIFYICONDATAW d = t.data;
  d.uFlags = NIF_INFO;
  copyField(d.szInfoTitle, title);
  copyField(d.szInfo, text);
  d.dwInfoFlags = NIIF_INFO;
  return Shell_NotifyIconW(NIM_MODIFY, &d);
}

// The balloons kept until the icon was added; with t.m held. What they report runs later on the
// GUI thread, outside the lock.
void showPending(Tray& t) {
  for (auto& b : t.pending) {
    if (notifyBalloon(t, b.title, b.text)) {
      if (b.shown) post(std::move(b.shown));
    } else if (t.owner && t.owner->onError) {
      post([owner = t.owner, error = lastError()] {
        owner->onError("tray: the balloon could not be shown: " + error.message());
      });
    }
  }
  t.pending.clear();
}

// Adds the wanted icon; with t.m held. A program started at logon can find no shell yet, and
// TaskbarCreated comes only from a shell that starts after it: until an add succeeds the timer
// tries again.
std::error_code addIcon(Tray& t) {
  // A shell that has the icon already refuses the add; it takes the change of one it has.
  if (Shell_NotifyIconW(NIM_ADD, &t.data) || (t.added && Shell_NotifyIconW(NIM_MODIFY, &t.data))) {
    t.added = true;
    KillTimer(g_mainWindow, kTrayRetryTimer);
    showPending(t);
    return {};
  }
  const std::error_code failed = lastError();
  t.added = false;
  SetTimer(g_mainWindow, kTrayRetryTimer, kTrayRetryMs, nullptr);
  return failed;
}

// The shell started (TaskbarCreated) or the retry timer fired: the wanted icon is added anew,
// also one that the shell took before and lost with its restart.
void readdIcon(bool always) {
  Tray* t = nullptr;
  {
    std::lock_guard lock(g_trayMutex);
    t = g_tray;
  }
  if (!t) {
    KillTimer(g_mainWindow, kTrayRetryTimer);
    return;
  }
  std::lock_guard lock(t->m);
  if (!t->wanted) {
    KillTimer(g_mainWindow, kTrayRetryTimer);
  } else if (always || !t->added) {
    addIcon(*t);
  }
}

void showMenu(HWND hwnd, TrayIcon& owner) {
  const auto texts = owner.actionTexts();
  HMENU menu = CreatePopupMenu();
  if (!menu) return;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    AppendMenuW(menu, MF_STRING | (owner.isEnabled(texts[i]) ? MF_ENABLED : MF_GRAYED),
                kFirstMenuId + static_cast<UINT>(i), wide(texts[i]).c_str());
  }
  POINT pt;
  GetCursorPos(&pt);
  // The menu closes on a click elsewhere only while its owner is the foreground window.
  SetForegroundWindow(hwnd);
  const UINT id = static_cast<UINT>(
      TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, pt.x, pt.y, 0, hwnd, nullptr));
  PostMessageW(hwnd, WM_NULL, 0, 0);
  DestroyMenu(menu);
  if (id >= kFirstMenuId && id - kFirstMenuId < texts.size()) owner.trigger(texts[id - kFirstMenuId]);
}

LRESULT CALLBACK mainProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case kTaskMessage: runTasks(); return 0;
    case kQuitMessage: PostQuitMessage(0); return 0;
    case WM_CLOSE:  // an orderly end asked from outside
      Application::instance().quit(0);
      return 0;
    case WM_ENDSESSION:
      if (wp) Application::instance().quit(0);
      return 0;
    case kTrayMessage: {
      TrayIcon* owner = nullptr;
      {
        std::lock_guard lock(g_trayMutex);
        if (g_tray) owner = g_tray->owner;
      }
      if (!owner) return 0;
      if (LOWORD(lp) == WM_LBUTTONDOWN) {
        owner->clickLeft();
      } else if (LOWORD(lp) == WM_RBUTTONUP || LOWORD(lp) == WM_CONTEXTMENU) {
        showMenu(hwnd, *owner);
      }
      return 0;
    }
    case WM_TIMER:
      if (wp == kTrayRetryTimer) readdIcon(false);
      return 0;
    default:
      if (g_taskbarCreated && msg == g_taskbarCreated) {
        readdIcon(true);
        return 0;
      }
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

}  // namespace

// ---- The message loop --------------------------------------------------------------------------

// The desktop is always there to draw on.
bool displayNamed() { return true; }

bool available() { return true; }

bool init() {
  if (g_mainWindow) return true;
  const HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = mainProc;
  wc.hInstance = inst;
  wc.lpszClassName = kMainClass;
  RegisterClassExW(&wc);
  g_taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  // Top level (not message-only) so that an orderly end asked from outside, such as taskkill
  // without /f, reaches it as WM_CLOSE. The creating thread is the GUI thread.
  g_mainWindow = CreateWindowExW(0, kMainClass, L"QorCard", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, inst, nullptr);
  if (!g_mainWindow) return false;
  return true;
}

void run() {
  PostMessageW(g_mainWindow, kTaskMessage, 0, 0);  // tasks posted before the loop ran
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void quit() { PostMessageW(g_mainWindow, kQuitMessage, 0, 0); }

void post(std::function<void()> task) {
  {
    std::lock_guard lock(g_taskMutex);
    g_tasks.push_back(std::move(task));
  }
  PostMessageW(g_mainWindow, kTaskMessage, 0, 0);
}

// ---- The log window ----------------------------------------------------------------------------

struct Window {
  LogWindow* owner = nullptr;
  HWND window = nullptr;
  HWND edit = nullptr;
  int minWidth = 0;
  int minHeight = 0;
  std::mutex m;
  std::deque<std::wstring> texts;
};

namespace {

void appendOne(Window& w) {
  std::wstring text;
  {
    std::lock_guard lock(w.m);
    if (w.texts.empty()) return;
    text = std::move(w.texts.front());
    w.texts.pop_front();
  }
  const LRESULT end = SendMessageW(w.edit, WM_GETTEXTLENGTH, 0, 0);
  SendMessageW(w.edit, EM_SETSEL, static_cast<WPARAM>(end), end);
  SendMessageW(w.edit, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
}

LRESULT CALLBACK editProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* w = reinterpret_cast<Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (msg == WM_GETDLGCODE) return wp == VK_RETURN ? DLGC_WANTALLKEYS : 0x89;
  if (msg == kAppendMessage) {
    if (w) appendOne(*w);
    return 0;
  }
  return CallWindowProcW(g_editBase ? g_editBase : DefWindowProcW, hwnd, msg, wp, lp);
}

LRESULT CALLBACK logProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* w = reinterpret_cast<Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (msg) {
    case WM_CLOSE:  // hides while closing is not allowed, else closes
      if (w && w->owner) w->owner->requestClose();
      return 0;
    case kDestroyMessage: DestroyWindow(hwnd); return 0;
    case WM_SIZE:
      if (w && w->edit) MoveWindow(w->edit, 0, 0, LOWORD(lp), HIWORD(lp), TRUE);
      return 0;
    case WM_GETMINMAXINFO:
      if (w) reinterpret_cast<MINMAXINFO*>(lp)->ptMinTrackSize = {w->minWidth, w->minHeight};
      return 0;
    default: return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

}  // namespace

std::shared_ptr<Window> makeWindow(LogWindow& owner, int width, int height, int minWidth, int minHeight) {
  auto w = std::make_shared<Window>();
  w->owner = &owner;
  w->minWidth = minWidth;
  w->minHeight = minHeight;
  const HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = logProc;
  wc.hInstance = inst;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = kLogClass;
  RegisterClassExW(&wc);
  w->window = CreateWindowExW(kLogWindowExStyle, kLogClass, wide(owner.title()).c_str(), owner.style(), CW_USEDEFAULT,
                              CW_USEDEFAULT, width, height, nullptr, nullptr, inst, nullptr);
  if (!w->window) return w;
  SetWindowLongPtrW(w->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(w.get()));
  RECT rc{};
  GetClientRect(w->window, &rc);
  w->edit = CreateWindowExW(kEditExStyle, L"EDIT", L"", WS_CHILD | kEditStyle, 0, 0, rc.right, rc.bottom, w->window,
                            nullptr, inst, nullptr);
  if (w->edit) {
    SendMessageW(w->edit, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), FALSE);
    SendMessageW(w->edit, EM_SETREADONLY, TRUE, 0);
    SendMessageW(w->edit, EM_SETLIMITTEXT, 0xFFFFFFFF, 0);
    SetWindowLongPtrW(w->edit, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(w.get()));
    const auto base =
        reinterpret_cast<WNDPROC>(SetWindowLongPtrW(w->edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(editProc)));
    if (base != editProc) g_editBase = base;
  }
  // A new main window shows once the loop runs, unless it was hidden before.
  post([w] {
    if (w->window && w->owner->isVisible()) ShowWindow(w->window, SW_SHOWNORMAL);
  });
  return w;
}

namespace {

// The control breaks lines only at CR LF: "a\r\n" and "a\n\r\n" both end one line, and a line
// feed inside the text breaks its line there.
std::string controlText(std::string_view text) {
  const bool doubled = text.ends_with("\n\r\n");
  if (doubled) text.remove_suffix(3);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  if (doubled) out += "\r\n";
  return out;
}

}  // namespace

void append(Window& w, std::string_view text) {
  if (!w.edit) return;
  {
    std::lock_guard lock(w.m);
    w.texts.push_back(wide(controlText(text)));
  }
  // One message per text, so the control appends them in the order they were queued.
  PostMessageW(w.edit, kAppendMessage, 0, 0);
}

void show(Window& w, bool visible) {
  if (w.window) ShowWindowAsync(w.window, visible ? SW_SHOW : SW_HIDE);
}

std::string text(const Window& w) {
  if (!w.edit) return {};
  const int n = GetWindowTextLengthW(w.edit);
  std::wstring t(static_cast<std::size_t>(n) + 1, L'\0');
  t.resize(static_cast<std::size_t>(GetWindowTextW(w.edit, t.data(), n + 1)));
  std::string out = narrow(t), lines;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n') continue;
    lines += out[i];
  }
  return lines;
}

void destroy(Window& w) {
  const HWND window = w.window;
  if (!window) return;
  // The window's procedures no longer see this object, which may go before the window does.
  SetWindowLongPtrW(window, GWLP_USERDATA, 0);
  if (w.edit) SetWindowLongPtrW(w.edit, GWLP_USERDATA, 0);
  w.window = w.edit = nullptr;
  if (GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId()) {
    DestroyWindow(window);
  } else {
    PostMessageW(window, kDestroyMessage, 0, 0);
  }
}

// ---- The tray icon -----------------------------------------------------------------------------

namespace {

void report(Tray& t, std::string_view what, const std::error_code& ec) {
  if (t.owner && t.owner->onError) t.owner->onError(std::string(what) + ": " + ec.message());
}

}  // namespace

std::shared_ptr<Tray> makeTray(TrayIcon& owner) {
  auto t = std::make_shared<Tray>();
  t->owner = &owner;
  NOTIFYICONDATAW& d = t->data;
  d.cbSize = sizeof d;
  d.hWnd = g_mainWindow;
  d.uID = kTrayId;
  d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  d.uCallbackMessage = kTrayMessage;
  return t;
}

std::error_code setIcon(Tray& t, const std::string& file) {
  // The name comes from fs::Path::string(), in the system's code page.
  const HICON icon = static_cast<HICON>(
      LoadImageW(nullptr, wide(file, CP_ACP).c_str(), IMAGE_ICON, 0, 0, LR_LOADFROMFILE | LR_DEFAULTSIZE));
  if (!icon) return lastError();
  std::lock_guard lock(t.m);
  if (t.icon) DestroyIcon(t.icon);
  t.icon = icon;
  t.data.hIcon = icon;
  if (t.added && !Shell_NotifyIconW(NIM_MODIFY, &t.data)) return lastError();
  return {};
}

void setToolTip(Tray& t, const std::string& text) {
  std::lock_guard lock(t.m);
  copyField(t.data.szTip, text);
  if (t.added) Shell_NotifyIconW(NIM_MODIFY, &t.data);
}

// The menu is made from the owner's entries each time it opens.
void addEntry(Tray&, const std::string&, std::function<void()>) {}
void setEnabled(Tray&, std::size_t, bool) {}

void setVisible(Tray& t, bool visible) {
  std::error_code failed;
  {
    std::lock_guard lock(t.m);
    const bool wasWanted = t.wanted;
    t.wanted = visible;
    if (visible && !t.added) {
      {
        std::lock_guard trays(g_trayMutex);
        g_tray = &t;
      }
      // Logged once; the retries that follow are silent.
      if (auto ec = addIcon(t); ec && !wasWanted) failed = ec;
    } else if (!visible) {
      KillTimer(g_mainWindow, kTrayRetryTimer);
      if (t.added) Shell_NotifyIconW(NIM_DELETE, &t.data);
      t.added = false;
    }
  }
  if (failed) report(t, "tray: the icon could not be added", failed);
}

void showBalloon(Tray& t, const std::string& title, const std::string& text, std::function<void()> shown) {
  std::error_code failed;
  {
    std::lock_guard lock(t.m);
    if (!t.added) {
      // The shell has not taken the icon yet: the balloon waits for the add that TaskbarCreated or
      // the retry timer makes.
      t.pending.push_back(Tray::Balloon{title, text, std::move(shown)});
      return;
    }
    if (!notifyBalloon(t, title, text)) failed = lastError();
  }
  if (failed) {
    report(t, "tray: the balloon could not be shown", failed);
  } else if (shown) {
    post(std::move(shown));
  }
}

void dispose(Tray& t) {
  std::lock_guard lock(t.m);
  KillTimer(g_mainWindow, kTrayRetryTimer);
  if (t.added) Shell_NotifyIconW(NIM_DELETE, &t.data);
  t.wanted = t.added = false;
  t.pending.clear();
  std::lock_guard trays(g_trayMutex);
  if (g_tray == &t) g_tray = nullptr;
}

void messageBox(const std::string& title, const std::string& text) {
  MessageBoxW(nullptr, wide(text).c_str(), wide(title).c_str(), MB_OK | MB_ICONINFORMATION);
}

// A message box runs its own modal loop, so any thread may show one.
bool messageBoxFromAnyThread() { return true; }

}  // namespace backend

// ---- Programs, termination and the instance lock -----------------------------------------------

namespace {

BOOL WINAPI onConsoleControl(DWORD) {
  Application::instance().quit(0);
  return TRUE;
}

// One argument as the C runtime's command-line parser reads it back.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    line.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    line += c;
  }
  line.append(slashes * 2, L'\\');
  line += L'"';
}

HANDLE g_instanceMutex = nullptr;
std::mutex g_lockMutex;

}  // namespace

int os::spawn(const std::vector<std::string>& argv, bool wait) {
  if (argv.empty()) return -1;
  std::wstring line;
  for (const auto& a : argv) {
    if (!line.empty()) line += L' ';
    appendQuoted(line, backend::wide(a));
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // A console program (cmd) gets no window; a GUI program (notepad) ignores the flag.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    return -1;
  }
  CloseHandle(pi.hThread);
  int status = 0;
  if (wait) {
    DWORD code = 0;
    status = WaitForSingleObject(pi.hProcess, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(pi.hProcess, &code)
                 ? static_cast<int>(code)
                 : -1;
  }
  CloseHandle(pi.hProcess);
  return status;
}

// Console events end the loop; the main window takes WM_CLOSE and WM_ENDSESSION.
void quitOnTerminationSignals() {
  static std::once_flag once;
  std::call_once(once, [] { SetConsoleCtrlHandler(onConsoleControl, TRUE); });
}

std::string desktopOpener() { return "explorer"; }
std::vector<std::string> browseCommand(const std::string& address) { return {"cmd", "/c", "start", address}; }
std::vector<std::string> editCommand(const std::string& file) { return {"notepad", file}; }

// A named mutex per data folder: the name is made from the lock file's full path, folded to lower
// case, since a mutex name may not hold backslashes.
InstanceLock acquireInstanceLock(const fs::Path& lockFile) {
  std::lock_guard lock(g_lockMutex);
  if (g_instanceMutex) return InstanceLock::Acquired;
  std::wstring path = std::filesystem::absolute(lockFile).wstring();
  CharLowerBuffW(path.data(), static_cast<DWORD>(path.size()));
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (wchar_t c : path) {
    h ^= static_cast<std::uint16_t>(c);
    h *= 1099511628211ull;
  }
  wchar_t name[64];
  std::swprintf(name, 64, L"Local\\QorCard.%016llx", static_cast<unsigned long long>(h));
  const HANDLE m = CreateMutexW(nullptr, FALSE, name);
  if (!m) return InstanceLock::Unavailable;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(m);
    return InstanceLock::HeldElsewhere;
  }
  g_instanceMutex = m;
  return InstanceLock::Acquired;
}

void releaseInstanceLock() {
  std::lock_guard lock(g_lockMutex);
  if (g_instanceMutex) {
    CloseHandle(g_instanceMutex);
    g_instanceMutex = nullptr;
  }
}

}  // namespace qor::gui
