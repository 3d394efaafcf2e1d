/*
 * Stamps each message with the clock's time and passes it to the installed sink or to standard
 * output, and implements the bounded line queue of the log window. In LineQueue each push signals
 * notEmpty_ and each pop signals notFull_; close wakes both sides.
 */
#include "service/Log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/clock/clock.h"

namespace qor::log {
namespace {

std::mutex g_mutex;
Sink g_sink;
Clock g_clock;

}  // namespace

void setSink(Sink sink) {
  std::lock_guard lock(g_mutex);
  g_sink = std::move(sink);
}

void setClock(Clock clock) {
  std::lock_guard lock(g_mutex);
  g_clock = std::move(clock);
}

std::string formatLine(const std::tm& when, std::string_view message) {
  char prefix[96];
  // tm_year counts from 1900 and tm_mon from 0: tm_year 124 with tm_mon 2 prints "2024/03".
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", when.tm_year + 1900, when.tm_mon + 1,
                when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
  std::string out(prefix);
  out.append(message);
  if (out.back() != '\n') out += '\n';
  return out;
}

void line(std::string_view message) {
  Sink sink;
  std::tm when;
  {
    std::lock_guard lock(g_mutex);
    // The sink runs after the lock is released, so a sink that itself logs does not deadlock on
    // g_mutex.
    sink = g_sink;
    when = g_clock ? g_clock() : clock::localNow();
  }
  const std::string text = formatLine(when, message);
  if (sink) {
    sink(text);
  } else {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
}

void printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // vsnprintf with a null buffer only measures, and args can be walked once, so the measuring pass
  // uses a copy. The buffer gets n + 1 for the terminating zero and is then trimmed to n; n of 0
  // or below logs an empty message.
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (n > 0) {
    text.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<std::size_t>(n));
  }
  va_end(args);
  line(text);
}

void LineQueue::setOwner(std::thread::id owner) {
  std::lock_guard lock(m_);
  owner_ = owner;
}

void LineQueue::push(std::string text) {
  std::unique_lock lock(m_);
  // The owner is the thread that drains the queue, so waiting here would block it on itself; it
  // may push past kCapacity. Once closed, waiting writers stop waiting and still queue their line.
  if (std::this_thread::get_id() != owner_) {
    notFull_.wait(lock, [&] { return lines_.size() < kCapacity || closed_; });
  }
  lines_.push_back(std::move(text));
  if (lines_.size() > maxDepth_) maxDepth_ = lines_.size();
  lock.unlock();
  notEmpty_.notify_one();
}

bool LineQueue::tryPush(std::string& text) {
  std::unique_lock lock(m_);
  if (lines_.size() >= kCapacity) return false;
  lines_.push_back(std::move(text));
  if (lines_.size() > maxDepth_) maxDepth_ = lines_.size();
  lock.unlock();
  notEmpty_.notify_one();
  return true;
}

std::size_t LineQueue::size() const {
  std::lock_guard lock(m_);
  return lines_.size();
}

bool LineQueue::tryPop(std::string& out) {
  std::unique_lock lock(m_);
  if (lines_.empty()) return false;
  out = std::move(lines_.front());
  lines_.pop_front();
  lock.unlock();
  notFull_.notify_one();
  return true;
}

bool LineQueue::pop(std::string& out) {
  std::unique_lock lock(m_);
  notEmpty_.wait(lock, [&] { return !lines_.empty() || closed_; });
  if (lines_.empty()) return false;
  out = std::move(lines_.front());
  lines_.pop_front();
  lock.unlock();
  notFull_.notify_one();
  return true;
}

void LineQueue::close() {
  {
    std::lock_guard lock(m_);
    closed_ = true;
  }
  notEmpty_.notify_all();
  notFull_.notify_all();
}

void LineQueue::reopen() {
  std::lock_guard lock(m_);
  closed_ = false;
}

std::size_t LineQueue::maxDepth() const {
  std::lock_guard lock(m_);
  return maxDepth_;
}

}  // namespace qor::log
