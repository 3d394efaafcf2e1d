/*
 * Windows backend of the watcher: run() registers a window class, makes a message-only window,
 * registers it for device-interface notifications of every class, and pumps its messages until a
 * private stop message ends the loop. WndProc reaches the running handler through g_handler, while
 * post() and stop() send private messages to the window. The window handle is published before
 * ready() and cleared under RunState's mutex before the window is destroyed. stop() and post()
 * read it under that same mutex, so they cannot post to a destroyed window.
 */
#include <windows.h>
#include <dbt.h>

#include <atomic>

#include "platform/lasterror/lasterror.h"
#include "platform/usb/usb.h"
#include "platform/usb/usb_common.h"

namespace qor::usb {

namespace {

// The class is registered per run and unregistered at its end, so a second watcher running at the
// same time fails at RegisterClassEx.
constexpr wchar_t kClassName[] = L"opensimdash";
// Private to the window: end the loop; a report fed in by post() (Windows refuses to post
// WM_DEVICECHANGE itself, as its lParam is a pointer), wParam carrying the DBT_ event.
constexpr UINT kStopMessage = WM_APP + 1;
constexpr UINT kPostedMessage = WM_APP + 2;

// {A5DCBF10-6530-11D2-901F-00C04FB951ED}
constexpr GUID kUsbDeviceInterface = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

// The handler of the running watcher (one per process); the window procedure has no other way in.
Handler* g_handler = nullptr;

// A system WM_DEVICECHANGE and a posted report both carry the DBT_ event in wParam; only arrival
// and remove-complete reach the handler, and every other event is answered with 0 and dropped.
LRESULT CALLBACK WndProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_DEVICECHANGE || msg == kPostedMessage) {
    if (g_handler) {
      if (wParam == DBT_DEVICEARRIVAL) {
        (*g_handler)(kArrival, static_cast<std::intptr_t>(lParam));
      } else if (wParam == DBT_DEVICEREMOVECOMPLETE) {
        (*g_handler)(kRemoval, static_cast<std::intptr_t>(lParam));
      }
    }
    return 0;
  }
  if (msg == kStopMessage) {
    // Makes GetMessageW return 0, which ends run()'s message loop.
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hWnd, msg, wParam, lParam);
}

// Reads GetLastError, so the failure paths below restore the failing step's error after their own
// clean-up calls, before calling fail.
std::string failure(const char* step) { return std::string(step) + " failed: " + lasterror::text(GetLastError()); }

}  // namespace

struct Watcher::Impl {
  detail::RunState state;
  std::atomic<HWND> hwnd{nullptr};
};

Watcher::Watcher() : impl_(std::make_unique<Impl>()) {}

Watcher::~Watcher() {
  stop();
  impl_->state.waitFinished();
}

bool Watcher::run(Handler handler, std::string* error) {
  Impl& d = *impl_;
  auto fail = [&](const char* step) {
    if (error) *error = failure(step);
    d.state.end();
    return false;
  };
  if (!d.state.begin()) {
    d.state.end();
    return true;
  }

  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = WndProc;
  wc.hInstance = instance;
  wc.lpszClassName = kClassName;
  if (!RegisterClassExW(&wc)) return fail("RegisterClassEx");

  // The HWND_MESSAGE parent makes a message-only window, which is never shown but still receives
  // notifications and posted messages.
  HWND hwnd = CreateWindowExW(0, kClassName, kClassName, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  if (!hwnd) {
    const DWORD err = GetLastError();
    UnregisterClassW(kClassName, instance);
    SetLastError(err);
    return fail("CreateWindowEx");
  }

  DEV_BROADCAST_DEVICEINTERFACE_W filter{};
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = kUsbDeviceInterface;
  HDEVNOTIFY note =
      RegisterDeviceNotificationW(hwnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
  if (!note) {
    const DWORD err = GetLastError();
    DestroyWindow(hwnd);
    UnregisterClassW(kClassName, instance);
    SetLastError(err);
    return fail("RegisterDeviceNotification");
  }

  // Points at run()'s own parameter, which stays valid until run() returns; it is cleared after
  // the loop, before teardown.
  g_handler = &handler;
  d.hwnd = hwnd;
  d.state.ready();
  // A stop that came while the window was being made would otherwise be missed.
  if (d.state.stopped()) PostMessageW(hwnd, kStopMessage, 0, 0);

  // GetMessageW returns 0 on WM_QUIT and -1 on error; both end the loop.
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);

  {
    // Cleared under the state mutex, so a stop() or post() holding that mutex either posts before
    // the window is destroyed or finds null.
    std::lock_guard lock(d.state.mutex());
    d.hwnd = nullptr;
  }
  g_handler = nullptr;
  UnregisterDeviceNotification(note);
  DestroyWindow(hwnd);
  UnregisterClassW(kClassName, instance);
  d.state.end();
  return true;
}

void Watcher::stop() {
  // Returns false while set-up is still running; run() then sees stopped() after ready() and posts
  // the stop itself.
  const bool up = impl_->state.stop();
  std::lock_guard lock(impl_->state.mutex());
  if (up && impl_->hwnd) PostMessageW(impl_->hwnd, kStopMessage, 0, 0);
}

bool Watcher::waitReady(std::chrono::milliseconds timeout) { return impl_->state.waitReady(timeout); }

bool Watcher::post(int method) {
  if ((method != kArrival && method != kRemoval) || !impl_->state.isReady()) return false;
  std::lock_guard lock(impl_->state.mutex());
  HWND hwnd = impl_->hwnd;
  if (!hwnd) return false;
  // The posted message mirrors WM_DEVICECHANGE: kArrival becomes DBT_DEVICEARRIVAL, kRemoval
  // becomes DBT_DEVICEREMOVECOMPLETE, and lParam is 0.
  const WPARAM event = method == kArrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE;
  return PostMessageW(hwnd, kPostedMessage, event, 0) != 0;
}

}  // namespace qor::usb
