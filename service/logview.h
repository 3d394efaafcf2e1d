// The log window's text: any task appends lines through the queue; only the drain touches the
// window.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/gui/gui.h"
#include "service/Log.h"

namespace qor {

class LogView {
 public:
  using Append = std::function<void(std::string_view)>;
  // Who empties the queue: a thread of its own (headless), or the GUI thread from tasks posted
  // to the message loop, where the window lives.
  enum class Drain { Thread, GuiThread };
  // append receives every queued text in queue order, on the draining thread.
  explicit LogView(Append append, Drain drain = Drain::Thread);
  ~LogView();
  LogView(const LogView&) = delete;
  LogView& operator=(const LogView&) = delete;

  // Queues the text (waits while the queue is full, unless on the GUI thread; there, with the
  // queue full, it writes what is queued and then the text itself).
  void PostAppendText(std::string text);
  // The line logger's writer: the text followed by CR LF.
  std::size_t Write(std::string_view bytes);
  // Writes what is queued and stops the drain.
  void close();

  log::LineQueue logChan;

 private:
  struct Posted;
  void schedule();
  void drain(std::size_t most);

  Append append_;
  std::thread drain_;
  std::shared_ptr<Posted> posted_;  // Drain::GuiThread
};

// Creates the log window and routes the process-wide line logger into it.
LogView& setupLogView();
// Undoes setupLogView: the logger writes to standard output again.
void closeLogView();
gui::LogWindow* logWindow();
// A line for the log window as it is, without the date (the routers' start lines).
void consoleLine(std::string text);

}  // namespace qor
