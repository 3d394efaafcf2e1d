#include "service/logview.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "service/Version.h"

namespace qor {

// What a posted drain needs; the view may be gone by the time it runs.
struct LogView::Posted {
  std::mutex m;
  LogView* view = nullptr;
  std::atomic<bool> pending{false};
};

namespace {
// Texts one posted drain writes before it lets the loop handle other events.
constexpr std::size_t kDrainBatch = 256;
}  // namespace

LogView::LogView(Append append, Drain drain) : append_(std::move(append)) {
  if (drain == Drain::GuiThread) {
    posted_ = std::make_shared<Posted>();
    posted_->view = this;
    return;
  }
  drain_ = std::thread([this] {
    std::string text;
    while (logChan.pop(text)) append_(text);
  });
}

LogView::~LogView() { close(); }

void LogView::PostAppendText(std::string text) {
  if (!posted_) {
    logChan.push(std::move(text));
    return;
  }
  if (gui::Application::instance().onGuiThread()) {
    // The GUI thread is the one that empties the queue, so it must not wait for room.
    if (!logChan.tryPush(text)) {
      drain(log::LineQueue::kCapacity);
      append_(text);
      return;
    }
  } else {
    logChan.push(std::move(text));
  }
  schedule();
}

void LogView::schedule() {
  if (posted_->pending.exchange(true)) return;
  gui::Application::instance().post([p = posted_] {
    p->pending = false;
    std::lock_guard lock(p->m);
    if (p->view) p->view->drain(kDrainBatch);
  });
}

// GUI thread.
void LogView::drain(std::size_t most) {
  std::string text;
  for (std::size_t i = 0; i < most; ++i) {
    if (!logChan.tryPop(text)) return;
    append_(text);
  }
  if (logChan.size() > 0) schedule();
}

std::size_t LogView::Write(std::string_view bytes) {
  std::string text(bytes);
  text += "\r\n";
  PostAppendText(std::move(text));
  return bytes.size();
}

void LogView::close() {
  logChan.close();
  if (drain_.joinable()) drain_.join();
  if (posted_) {
    std::lock_guard lock(posted_->m);
    if (posted_->view && gui::Application::instance().onGuiThread()) {
      std::string text;
      while (logChan.tryPop(text)) append_(text);
    }
    posted_->view = nullptr;
  }
}

namespace {
// Shared, so that a task that picked up the view or the logger's sink just before closeLogView
// still writes into a live queue rather than a destroyed one.
std::mutex g_viewMutex;
std::shared_ptr<gui::LogWindow> g_window;
std::shared_ptr<LogView> g_view;

std::shared_ptr<LogView> currentView() {
  std::lock_guard lock(g_viewMutex);
  return g_view;
}
}  // namespace

LogView& setupLogView() {
  closeLogView();
  // Caption and system menu only; closing hides.
  gui::SetMinimizeBox(false);
  gui::SetMaximizeBox(false);
  gui::SetFixedSize(true);
  auto window = std::make_shared<gui::LogWindow>("QoravintWEBAPI服务 版本" + qorVersion, 800, 600, 320, 240);
  auto view = std::make_shared<LogView>([window](std::string_view text) { window->appendText(text); },
                                        gui::desktop() ? LogView::Drain::GuiThread : LogView::Drain::Thread);
  view->logChan.setOwner(std::this_thread::get_id());
  gui::SetEnableClose(false);
  {
    std::lock_guard lock(g_viewMutex);
    g_window = window;
    g_view = view;
  }
  log::setSink([view](const std::string& line) { view->Write(line); });
  return *view;
}

void closeLogView() {
  log::setSink({});
  std::shared_ptr<LogView> view;
  std::shared_ptr<gui::LogWindow> window;
  {
    std::lock_guard lock(g_viewMutex);
    view = std::move(g_view);
    window = std::move(g_window);
  }
  if (view) view->close();
}

gui::LogWindow* logWindow() {
  std::lock_guard lock(g_viewMutex);
  return g_window.get();
}

void consoleLine(std::string text) {
  if (const auto view = currentView()) {
    view->PostAppendText(std::move(text));
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace qor
