// The Win32 backend: a hidden top-level window owns the message loop's tasks and the tray icon
// (Shell_NotifyIconW); the log window is a main window holding a read-only multi-line EDIT control.
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cwchar>
#include <deque>
#include <fstream>
#include <map>
#include <thread>

#include "platform/gui/gui.h"

namespace qor::gui {
namespace {

constexpr UINT kTaskMessage = WM_APP + 1;
constexpr UINT kQuitMessage = WM_APP + 2;
constexpr UINT kTrayMessage = WM_APP + 3;
constexpr UINT kAppendMessage = WM_USER + 6;  // the log control takes one queued text
constexpr UINT kTrayId = 1;
constexpr UINT kFirstMenuId = 1000;
constexpr wchar_t kMainClass[] = L"QorCardMain";
constexpr wchar_t kLogClass[] = L"QorCardLogWindow";

// The main-window style switches: no minimise or maximise box, no sizing border.
constexpr DWORD kOverlapped = 0x00CF0000;
constexpr DWORD kMinimizeBox = 0x00020000, kMaximizeBox = 0x00010000, kSizingBorder = 0x00040000;
constexpr DWORD kLogWindowStyle = kOverlapped & ~kMinimizeBox & ~kMaximizeBox & ~kSizingBorder;  // 0x00C80000
constexpr DWORD kLogWindowExStyle = 0x00010000;                                                    // control parent
constexpr DWORD kEditStyle = 0x10211004;  // visible, vertical scroll bar, tab stop, want-return, multi-line
constexpr DWORD kEditExStyle = 0x00000200;  // client edge

std::wstring wide(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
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

void showMenu(HWND hwnd);
LRESULT CALLBACK logProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
LRESULT CALLBACK editProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

// The tray icon's native side; one per process.
struct TrayNative {
  TrayIcon* owner = nullptr;
  HICON icon = nullptr;
  NOTIFYICONDATAW data{};
  bool added = false;
};
std::mutex g_trayMutex;
TrayNative g_tray;
UINT g_taskbarCreated = 0;
HWND g_mainWindow = nullptr;  // the application's window, which takes the tray's messages

// The log windows' native side, by window object.
struct LogNative {
  HWND window = nullptr;
  HWND edit = nullptr;
  WNDPROC editBase = nullptr;
  std::mutex m;
  std::deque<std::wstring> texts;
};
std::mutex g_logMutex;
std::map<const LogWindow*, std::shared_ptr<LogNative>> g_logs;

std::shared_ptr<LogNative> logNative(const LogWindow* w) {
  std::lock_guard lock(g_logMutex);
  auto it = g_logs.find(w);
  return it == g_logs.end() ? nullptr : it->second;
}

}  // namespace

struct Application::Impl {
  mutable std::mutex m;
  std::deque<std::function<void()>> tasks;
  HWND window = nullptr;
  bool running = false;
  int code = 0;
  std::atomic<DWORD> gui{0};

  void runTasks() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(m);
        if (tasks.empty()) return;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task();
    }
  }

  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (msg) {
      case kTaskMessage:
        if (self) self->runTasks();
        return 0;
      case kQuitMessage:
        PostQuitMessage(0);
        return 0;
      case WM_CLOSE:  // an orderly end asked from outside
        Application::instance().quit(0);
        return 0;
      case WM_ENDSESSION:
        if (wp) Application::instance().quit(0);
        return 0;
      case kTrayMessage:
        if (LOWORD(lp) == WM_LBUTTONDOWN) {
          TrayIcon* tray = nullptr;
          {
            std::lock_guard lock(g_trayMutex);
            tray = g_tray.owner;
          }
          if (tray) tray->clickLeft();
        } else if (LOWORD(lp) == WM_RBUTTONUP || LOWORD(lp) == WM_CONTEXTMENU) {
          showMenu(hwnd);
        }
        return 0;
      default:
        if (g_taskbarCreated && msg == g_taskbarCreated) {
          // The shell started again: the icon must be added anew.
          std::lock_guard lock(g_trayMutex);
          if (g_tray.added) Shell_NotifyIconW(NIM_ADD, &g_tray.data);
          return 0;
        }
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
  }
};

Application::Application() : impl_(std::make_unique<Impl>()) {
  const HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &Impl::proc;
  wc.hInstance = inst;
  wc.lpszClassName = kMainClass;
  RegisterClassExW(&wc);
  g_taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  // Top level (not message-only) so that an orderly end asked from outside, such as taskkill
  // without /f, reaches it as WM_CLOSE. The creating thread is the GUI thread.
  impl_->window = CreateWindowExW(0, kMainClass, L"QorCard", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, inst, nullptr);
  if (impl_->window) SetWindowLongPtrW(impl_->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(impl_.get()));
  g_mainWindow = impl_->window;
}

Application& Application::instance() {
  // Never destroyed: other threads may still post while the process ends.
  static Application* app = new Application;
  return *app;
}

int Application::run() {
  Impl& d = *impl_;
  {
    std::lock_guard lock(d.m);
    d.running = true;
  }
  d.gui = GetCurrentThreadId();
  PostMessageW(d.window, kTaskMessage, 0, 0);  // tasks posted before the loop ran
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  d.gui = 0;
  std::lock_guard lock(d.m);
  d.running = false;
  return d.code;
}

void Application::quit(int code) {
  {
    std::lock_guard lock(impl_->m);
    impl_->code = code;
  }
  PostMessageW(impl_->window, kQuitMessage, 0, 0);
}

void Application::post(std::function<void()> task) {
  {
    std::lock_guard lock(impl_->m);
    impl_->tasks.push_back(std::move(task));
  }
  PostMessageW(impl_->window, kTaskMessage, 0, 0);
}

bool Application::running() const {
  std::lock_guard lock(impl_->m);
  return impl_->running;
}

bool Application::onGuiThread() const { return impl_->gui.load() == GetCurrentThreadId(); }

namespace {

BOOL WINAPI onConsoleControl(DWORD) {
  Application::instance().quit(0);
  return TRUE;
}

void showMenu(HWND hwnd) {
  TrayIcon* tray = nullptr;
  {
    std::lock_guard lock(g_trayMutex);
    tray = g_tray.owner;
  }
  if (!tray) return;
  const auto texts = tray->actionTexts();
  HMENU menu = CreatePopupMenu();
  if (!menu) return;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    AppendMenuW(menu, MF_STRING | (tray->isEnabled(texts[i]) ? MF_ENABLED : MF_GRAYED),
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
  if (id >= kFirstMenuId && id - kFirstMenuId < texts.size()) tray->trigger(texts[id - kFirstMenuId]);
}

void appendOne(LogNative& n) {
  std::wstring text;
  {
    std::lock_guard lock(n.m);
    if (n.texts.empty()) return;
    text = std::move(n.texts.front());
    n.texts.pop_front();
  }
  const LRESULT end = SendMessageW(n.edit, WM_GETTEXTLENGTH, 0, 0);
  SendMessageW(n.edit, EM_SETSEL, static_cast<WPARAM>(end), end);
  SendMessageW(n.edit, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
}

LRESULT CALLBACK editProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* n = reinterpret_cast<LogNative*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (msg == WM_GETDLGCODE) return wp == VK_RETURN ? DLGC_WANTALLKEYS : 0x89;
  if (msg == kAppendMessage && n) {
    appendOne(*n);
    return 0;
  }
  return CallWindowProcW(n ? n->editBase : DefWindowProcW, hwnd, msg, wp, lp);
}

LRESULT CALLBACK logProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* n = reinterpret_cast<LogNative*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (msg) {
    case WM_CLOSE:  // closing only hides the log window
      ShowWindow(hwnd, SW_HIDE);
      return 0;
    case WM_SIZE:
      if (n && n->edit) MoveWindow(n->edit, 0, 0, LOWORD(lp), HIWORD(lp), TRUE);
      return 0;
    case WM_GETMINMAXINFO: {
      auto* mm = reinterpret_cast<MINMAXINFO*>(lp);
      mm->ptMinTrackSize = {320, 240};
      return 0;
    }
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

}  // namespace

void quitOnTerminationSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
    Application::instance();  // its window takes WM_CLOSE and WM_ENDSESSION
  });
}

LogWindow::LogWindow(std::string title) : title_(std::move(title)) {
  auto n = std::make_shared<LogNative>();
  const HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = logProc;
  wc.hInstance = inst;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = kLogClass;
  RegisterClassExW(&wc);
  n->window = CreateWindowExW(kLogWindowExStyle, kLogClass, wide(title_).c_str(), kLogWindowStyle, CW_USEDEFAULT,
                              CW_USEDEFAULT, 800, 600, nullptr, nullptr, inst, nullptr);
  if (n->window) {
    SetWindowLongPtrW(n->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(n.get()));
    RECT rc{};
    GetClientRect(n->window, &rc);
    n->edit = CreateWindowExW(kEditExStyle, L"EDIT", L"", WS_CHILD | kEditStyle, 0, 0, rc.right, rc.bottom, n->window,
                              nullptr, inst, nullptr);
  }
  if (n->edit) {
    SendMessageW(n->edit, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), FALSE);
    SendMessageW(n->edit, EM_SETREADONLY, TRUE, 0);
    SendMessageW(n->edit, EM_SETLIMITTEXT, 0xFFFFFFFF, 0);
    SetWindowLongPtrW(n->edit, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(n.get()));
    n->editBase = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(n->edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(editProc)));
    ShowWindow(n->window, SW_SHOWNORMAL);
  }
  std::lock_guard lock(g_logMutex);
  g_logs[this] = std::move(n);
}

void LogWindow::appendText(std::string_view text) {
  const auto n = logNative(this);
  if (!n || !n->edit) return;
  {
    std::lock_guard lock(n->m);
    n->texts.push_back(wide(text));
  }
  // One message per text, so the control appends them in the order they were queued.
  PostMessageW(n->edit, kAppendMessage, 0, 0);
}

void LogWindow::setVisible(bool visible) {
  {
    std::lock_guard lock(m_);
    visible_ = visible;
  }
  if (const auto n = logNative(this); n && n->window) ShowWindowAsync(n->window, visible ? SW_SHOW : SW_HIDE);
}

bool LogWindow::isVisible() const {
  if (const auto n = logNative(this); n && n->window) return IsWindowVisible(n->window) != FALSE;
  std::lock_guard lock(m_);
  return visible_;
}

std::error_code TrayIcon::setIcon(const fs::Path& iconFile) {
  const HICON icon = static_cast<HICON>(
      LoadImageW(nullptr, iconFile.c_str(), IMAGE_ICON, 0, 0, LR_LOADFROMFILE | LR_DEFAULTSIZE));
  if (!icon) return lastError();
  std::lock_guard lock(g_trayMutex);
  if (g_tray.icon) DestroyIcon(g_tray.icon);
  g_tray.icon = icon;
  g_tray.data.hIcon = icon;
  if (g_tray.added && !Shell_NotifyIconW(NIM_MODIFY, &g_tray.data)) return lastError();
  return {};
}

std::error_code TrayIcon::setToolTip(std::string_view text) {
  {
    std::lock_guard lock(m_);
    toolTip_ = text;
  }
  std::lock_guard lock(g_trayMutex);
  copyField(g_tray.data.szTip, text);
  if (g_tray.added && !Shell_NotifyIconW(NIM_MODIFY, &g_tray.data)) return lastError();
  return {};
}

std::size_t TrayIcon::addAction(std::string text, std::function<void()> action) {
  std::lock_guard lock(m_);
  entries_.push_back(Entry{std::move(text), std::move(action), true});
  return entries_.size() - 1;
}

void TrayIcon::setEnabled(std::size_t index, bool enabled) {
  std::lock_guard lock(m_);
  if (index < entries_.size()) entries_[index].enabled = enabled;
}

std::error_code TrayIcon::setVisible(bool visible) {
  {
    std::lock_guard lock(m_);
    if (disposed_) return {};
    visible_ = visible;
  }
  std::lock_guard lock(g_trayMutex);
  NOTIFYICONDATAW& d = g_tray.data;
  if (visible && !g_tray.added) {
    d.cbSize = sizeof d;
    d.hWnd = g_mainWindow;
    d.uID = kTrayId;
    d.uFlags |= NIF_MESSAGE | NIF_ICON | NIF_TIP;
    d.uCallbackMessage = kTrayMessage;
    g_tray.owner = this;
    if (!Shell_NotifyIconW(NIM_ADD, &d)) {
      g_tray.owner = nullptr;
      return lastError();
    }
    g_tray.added = true;
  } else if (!visible && g_tray.added) {
    Shell_NotifyIconW(NIM_DELETE, &d);
    g_tray.added = false;
  }
  return {};
}

std::error_code TrayIcon::showBalloon(std::string_view title, std::string_view text) {
  {
    std::lock_guard lock(m_);
    balloons_.push_back(std::string(title) + "\n" + std::string(text));
  }
  std::lock_guard lock(g_trayMutex);
  if (!g_tray.added) return std::make_error_code(std::errc::operation_not_permitted);
  NOTIFYICONDATAW d = g_tray.data;
  d.uFlags = NIF_INFO;
  copyField(d.szInfoTitle, title);
  copyField(d.szInfo, text);
  d.dwInfoFlags = NIIF_INFO;
  if (!Shell_NotifyIconW(NIM_MODIFY, &d)) return lastError();
  return {};
}

void TrayIcon::dispose() {
  {
    std::lock_guard lock(m_);
    disposed_ = true;
    visible_ = false;
  }
  std::lock_guard lock(g_trayMutex);
  if (g_tray.added) Shell_NotifyIconW(NIM_DELETE, &g_tray.data);
  g_tray.added = false;
  if (g_tray.owner == this) g_tray.owner = nullptr;
}

std::vector<std::string> TrayIcon::actionTexts() const {
  std::lock_guard lock(m_);
  std::vector<std::string> out;
  for (const auto& e : entries_) out.push_back(e.text);
  return out;
}

bool TrayIcon::isEnabled(std::string_view text) const {
  std::lock_guard lock(m_);
  for (const auto& e : entries_) {
    if (e.text == text) return e.enabled;
  }
  return false;
}

bool TrayIcon::trigger(std::string_view text) {
  std::function<void()> action;
  {
    std::lock_guard lock(m_);
    if (disposed_) return false;
    for (const auto& e : entries_) {
      if (e.text == text && e.enabled) action = e.action;
    }
  }
  if (!action) return false;
  Application::instance().post(std::move(action));
  return true;
}

void TrayIcon::clickLeft() {
  if (onLeftClick) Application::instance().post(onLeftClick);
}

std::string TrayIcon::toolTip() const {
  std::lock_guard lock(m_);
  return toolTip_;
}

std::vector<std::string> TrayIcon::balloons() const {
  std::lock_guard lock(m_);
  return balloons_;
}

bool TrayIcon::isVisible() const {
  std::lock_guard lock(m_);
  return visible_;
}

void messageBox(std::string_view title, std::string_view text) {
  MessageBoxW(nullptr, wide(text).c_str(), wide(title).c_str(), MB_OK | MB_ICONINFORMATION);
}

namespace {

std::mutex g_launcherMutex;
Launcher g_launcher;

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

int spawn(const std::vector<std::string>& argv, bool wait) {
  if (argv.empty()) return -1;
  std::wstring line;
  for (const auto& a : argv) {
    if (!line.empty()) line += L' ';
    appendQuoted(line, wide(a));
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

HANDLE g_instanceMutex = nullptr;
std::mutex g_lockMutex;

}  // namespace

int launch(const std::vector<std::string>& argv, bool wait) {
  Launcher l;
  {
    std::lock_guard lock(g_launcherMutex);
    l = g_launcher;
  }
  return l ? l(argv, wait) : spawn(argv, wait);
}

void setLauncher(Launcher launcher) {
  std::lock_guard lock(g_launcherMutex);
  g_launcher = std::move(launcher);
}

std::string desktopOpener() { return "explorer"; }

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
