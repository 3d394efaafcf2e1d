#include "service/logview.h"

#include <cstdio>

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
std::unique_ptr<gui::LogWindow> g_window;
std::unique_ptr<LogView> g_view;
}  // namespace

LogView& setupLogView() {
  closeLogView();
  g_window = std::make_unique<gui::LogWindow>("QoravintWEBAPI服务 版本" + qorVersion);
  g_view = std::make_unique<LogView>([w = g_window.get()](std::string_view text) { w->appendText(text); });
  g_view->logChan.setOwner(std::this_thread::get_id());
  log::setSink([v = g_view.get()](const std::string& line) { v->Write(line); });
  return *g_view;
}

void closeLogView() {
  log::setSink({});
  if (g_view) g_view->close();
  g_view.reset();
  g_window.reset();
}

gui::LogWindow* logWindow() { return g_window.get(); }

void consoleLine(std::string text) {
  if (g_view) {
    g_view->PostAppendText(std::move(text));
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace qor
