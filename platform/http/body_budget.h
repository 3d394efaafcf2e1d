// What the process holds of request bodies, over every server: a body is admitted only when its
// declared length (the body limit when it declares none) fits under the ceiling; the others wait
// until bytes are given back. Internal to qor_http; thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "platform/http/limits.h"

namespace qor::http::detail {

class BodyBudget;

// Bytes held under the ceiling until the lease goes; `released` then runs (on whichever thread
// drops the last reference).
class BodyLease {
 public:
  BodyLease(BodyBudget& budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
  ~BodyLease();
  BodyLease(const BodyLease&) = delete;
  BodyLease& operator=(const BodyLease&) = delete;
  std::size_t bytes() const { return bytes_; }
  void onRelease(std::function<void()> f) { released_ = std::move(f); }

 private:
  BodyBudget& budget_;
  std::size_t bytes_;
  std::function<void()> released_;
};

using Lease = std::shared_ptr<BodyLease>;

class BodyBudget {
 public:
  using Grant = std::function<void(Lease)>;
  struct Waiter {
    std::size_t bytes;
    Grant grant;
  };
  using Ticket = std::shared_ptr<Waiter>;

  explicit BodyBudget(std::size_t ceiling) : ceiling_(ceiling) {}
  // The process's one.
  static BodyBudget& instance() {
    static BodyBudget budget(kBodyCeiling);
    return budget;
  }

  // The bytes when they fit now; null otherwise.
  Lease take(std::size_t bytes) {
    std::lock_guard lock(m_);
    if (held_ + bytes > ceiling_) return nullptr;
    held_ += bytes;
    return std::make_shared<BodyLease>(*this, bytes);
  }
  // `grant` gets the bytes once they fit, on the thread that gave bytes back, unless the ticket
  // is cancelled first. Waiters are served in their order, each that fits.
  Ticket wait(std::size_t bytes, Grant grant) {
    auto t = std::make_shared<Waiter>(Waiter{bytes, std::move(grant)});
    std::lock_guard lock(m_);
    waiters_.push_back(t);
    return t;
  }
  // No grant after this; one already made still runs (its receiver drops what it no longer wants).
  void cancel(const Ticket& t) {
    std::lock_guard lock(m_);
    waiters_.remove(t);
  }
  std::size_t ceiling() const { return ceiling_; }
  std::size_t held() const {
    std::lock_guard lock(m_);
    return held_;
  }

 private:
  friend class BodyLease;
  void give(std::size_t bytes) {
    std::list<std::pair<Ticket, Lease>> granted;
    {
      std::lock_guard lock(m_);
      held_ -= bytes;
      for (auto it = waiters_.begin(); it != waiters_.end() && held_ < ceiling_;) {
        if (held_ + (*it)->bytes > ceiling_) {
          ++it;
          continue;
        }
        held_ += (*it)->bytes;
        granted.emplace_back(*it, std::make_shared<BodyLease>(*this, (*it)->bytes));
        it = waiters_.erase(it);
      }
    }
    for (auto& [t, lease] : granted) t->grant(std::move(lease));
  }

  mutable std::mutex m_;
  const std::size_t ceiling_;
  std::size_t held_ = 0;
  std::list<Ticket> waiters_;
};

inline BodyLease::~BodyLease() {
  budget_.give(bytes_);
  if (released_) released_();
}

}  // namespace qor::http::detail
