// The process's one pool of threads for handlers that may block: the routes of every HTTP server
// (a card read waits for the reader lock and the card) and the ordered tasks of its owners (each
// socket.io socket's event handlers, the socket.io server's reaper), so that they hold up neither
// the I/O threads nor each other. Header-only, so any server of the process can use it.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/http/limits.h"

namespace qor::http {

// Routes come through submit(): a bounded queue, at most kHandlerThreads of them running at once.
// Ordered tasks come through an Owner's sequences: never refused (their owner bounds them), run
// before the routes that wait, on any thread that is free and, while kHandlerThreads threads are
// inside routes, on up to kOrderedThreads more, so that routes that block do not stall them. A
// delayed task (Sequence::postAfter) is handed to its sequence when due by the pool's one timer
// thread, which runs no task itself.
class HandlerPool {
 public:
  using Clock = std::chrono::steady_clock;
  class Owner;
  class Sequence;

  static HandlerPool& instance() {
    static auto* pool = new HandlerPool;  // never destroyed: its threads run until the process ends
    return *pool;
  }

  // False when the queue is full; the task is then not run. `dropped` tells whether a task's
  // request was given up by its peer: at a full queue such tasks are taken out and run at once
  // (they only hand the request back), so that a burst of abandoned requests holds no place.
  bool submit(std::function<void()> task, std::function<bool()> dropped) {
    std::vector<std::function<void()>> gone;
    bool queued = false;
    {
      std::lock_guard lock(m_);
      if (queue_.size() >= kHandlerQueue) {
        const auto live =
            std::stable_partition(queue_.begin(), queue_.end(), [](const Task& t) { return !t.dropped(); });
        for (auto it = live; it != queue_.end(); ++it) gone.push_back(std::move(it->run));
        queue_.erase(live, queue_.end());
      }
      if (queue_.size() < kHandlerQueue) {
        queue_.push_back({std::move(task), std::move(dropped)});
        queued = true;
        wake();
      }
    }
    for (auto& t : gone) t();
    return queued;
  }

 private:
  struct Task {
    std::function<void()> run;
    std::function<bool()> dropped;
  };
  struct OwnerState {
    std::size_t pending = 0;  // tasks in its sequences, queued or running
    bool timersStopped = false;
    bool stopped = false;
  };
  struct Timed {
    std::shared_ptr<Sequence> sequence;
    std::function<void()> run;
  };

  HandlerPool() = default;

  // Routes that may start now, and sequences that wait for a thread.
  std::size_t runnable() const {
    const std::size_t free = routes_ < kHandlerThreads ? static_cast<std::size_t>(kHandlerThreads - routes_) : 0;
    return ready_.size() + std::min(queue_.size(), free);
  }

  // Called with the lock, after work was added.
  void wake() {
    if (started_ < kHandlerThreads + kOrderedThreads && idle_ < runnable()) {
      try {
        std::thread([this] { work(); }).detach();
        ++started_;
      } catch (const std::system_error&) {
        // Out of threads: the work waits for a worker that is free.
      }
    }
    cv_.notify_one();
  }

  inline void post(const std::shared_ptr<Sequence>& s, std::function<void()> task);
  inline void postAfter(const std::shared_ptr<Sequence>& s, Clock::duration delay, std::function<void()> task);
  inline void runOrdered(std::unique_lock<std::mutex>& lock);

  void work() {
    std::unique_lock lock(m_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return !ready_.empty() || (!queue_.empty() && routes_ < kHandlerThreads); });
      --idle_;
      if (!ready_.empty()) {
        runOrdered(lock);
        continue;
      }
      auto task = std::move(queue_.front().run);
      queue_.pop_front();
      ++routes_;
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      --routes_;
    }
  }

  // Hands the tasks of the sequences that are due to them; started with the first one.
  void time() {
    std::unique_lock lock(m_);
    for (;;) {
      if (timers_.empty()) {
        timerCv_.wait(lock);
      } else if (const auto due = timers_.begin()->first; due > Clock::now()) {
        timerCv_.wait_until(lock, due);
      } else {
        auto t = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
        enqueue(t.sequence, t.run);
        // What a task holds may be its owner's last hold, whose end waits on this lock.
        lock.unlock();
        t = {};
        lock.lock();
      }
    }
  }

  // Takes the task unless its owner has stopped. Called with the lock.
  inline void enqueue(const std::shared_ptr<Sequence>& s, std::function<void()>& task);

  inline void wait(OwnerState& o, bool stop);

  std::mutex m_;
  std::condition_variable cv_;       // work for the workers
  std::condition_variable doneCv_;   // an owner's last task ran
  std::condition_variable timerCv_;  // a timer earlier than the others
  std::deque<Task> queue_;
  std::deque<std::shared_ptr<Sequence>> ready_;  // sequences with a task and none running
  std::multimap<Clock::time_point, Timed> timers_;
  std::size_t idle_ = 0;
  int started_ = 0;
  int routes_ = 0;  // routes running now
  bool timing_ = false;
};

// Tasks that run one at a time, in the order posted, each on a thread of the pool; they must not
// throw. Holding one keeps nothing running; tasks posted after its owner stopped are not run.
class HandlerPool::Sequence : public std::enable_shared_from_this<Sequence> {
 public:
  Sequence(HandlerPool& pool, std::shared_ptr<OwnerState> owner) : pool_(pool), owner_(std::move(owner)) {}

  void post(std::function<void()> task) { pool_.post(shared_from_this(), std::move(task)); }
  // Posts the task once the delay is over, unless the owner has stopped by then.
  void postAfter(Clock::duration delay, std::function<void()> task) {
    pool_.postAfter(shared_from_this(), delay, std::move(task));
  }

 private:
  friend class HandlerPool;
  HandlerPool& pool_;
  std::shared_ptr<OwnerState> owner_;
  std::deque<std::function<void()>> tasks_;  // under the pool's lock
  bool scheduled_ = false;                   // ready or running
};

// The tasks of one owner: it waits for its own and nobody else's. Never wait from one of its own
// tasks: that task is one of those waited for.
class HandlerPool::Owner {
 public:
  explicit Owner(HandlerPool& pool = HandlerPool::instance()) : pool_(pool) {}
  ~Owner() { stop(); }
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  std::shared_ptr<Sequence> sequence() { return std::make_shared<Sequence>(pool_, state_); }

  // Returns once every task posted to the owner's sequences has run, those posted meanwhile too.
  // Delayed tasks count from when they are due.
  void wait() { pool_.wait(*state_, false); }

  // Drops the delayed tasks not yet due, waits as wait() does, and from then on runs nothing more
  // of this owner's.
  void stop() { pool_.wait(*state_, true); }

 private:
  HandlerPool& pool_;
  std::shared_ptr<OwnerState> state_ = std::make_shared<OwnerState>();
};

void HandlerPool::post(const std::shared_ptr<Sequence>& s, std::function<void()> task) {
  {
    std::lock_guard lock(m_);
    enqueue(s, task);
  }
  task = nullptr;  // not taken: let it go without the lock
}

void HandlerPool::postAfter(const std::shared_ptr<Sequence>& s, Clock::duration delay, std::function<void()> task) {
  std::lock_guard lock(m_);
  if (s->owner_->timersStopped) return;
  const auto due = Clock::now() + delay;
  const bool first = timers_.empty() || due < timers_.begin()->first;
  timers_.emplace(due, Timed{s, std::move(task)});
  if (!timing_) {
    try {
      std::thread([this] { time(); }).detach();
      timing_ = true;
    } catch (const std::system_error&) {
      timers_.erase(std::prev(timers_.end()));  // the one just added: equal keys go last
      throw;
    }
  }
  if (first) timerCv_.notify_one();
}

void HandlerPool::enqueue(const std::shared_ptr<Sequence>& s, std::function<void()>& task) {
  if (s->owner_->stopped) return;
  s->tasks_.push_back(std::move(task));
  ++s->owner_->pending;
  if (s->scheduled_) return;  // runs after the one before it
  s->scheduled_ = true;
  ready_.push_back(s);
  wake();
}

void HandlerPool::runOrdered(std::unique_lock<std::mutex>& lock) {
  auto s = std::move(ready_.front());
  ready_.pop_front();
  auto task = std::move(s->tasks_.front());
  s->tasks_.pop_front();
  lock.unlock();
  task();
  lock.lock();
  // Behind the other sequences that wait, so that a busy one does not hold them up.
  if (s->tasks_.empty()) {
    s->scheduled_ = false;
  } else {
    ready_.push_back(s);
  }
  if (--s->owner_->pending == 0) doneCv_.notify_all();
  // Counted as run first: what the task holds may be its owner's last hold, whose end waits.
  lock.unlock();
  task = nullptr;
  s.reset();
  lock.lock();
}

void HandlerPool::wait(OwnerState& o, bool stop) {
  std::vector<Timed> dropped;  // let go after the lock
  std::unique_lock lock(m_);
  if (stop && !o.timersStopped) {
    o.timersStopped = true;
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (it->second.sequence->owner_.get() == &o) {
        dropped.push_back(std::move(it->second));
        it = timers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  doneCv_.wait(lock, [&] { return o.pending == 0; });
  if (stop) o.stopped = true;
}

}  // namespace qor::http
