#include "service/logview.h"

#include <cstdio>
#include <mutex>

#include "service/QorCard.h"

namespace qor {

LogView::LogView(Append append) : append_(std::move(append)) {
  drain_ = std::thread([this] {
    std::string text;
    while (logChan.pop(text)) append_(text);
  });
}

LogView::~LogView() { close(); }

void LogView::PostAppendText(std::string text) { logChan.push(std::move(text)); }

std::size_t LogView::Write(std::string_view bytes) {
  std::string text(bytes);
  text += "\r\n";
  PostAppendText(std::move(text));
  return bytes.size();
}

void LogView::close() {
  logChan.close();
  if (drain_.joinable()) drain_.join();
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
  auto window = std::make_shared<gui::LogWindow>("QoravintWEBAPI服务 版本" + qorVersion);
  auto view = std::make_shared<LogView>([window](std::string_view text) { window->appendText(text); });
  view->logChan.setOwner(std::this_thread::get_id());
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
