#include "service/FifoMutex.h"

namespace qor {

bool FifoMutex::lock(Place& p) {
  std::unique_lock lk(m_);
  if (p.gaveUp_) return false;
  if (!held_ && line_.empty()) {
    held_ = true;
    p.granted_ = true;
    return true;
  }
  p.at_ = line_.insert(line_.end(), &p);
  p.inLine_ = true;
  p.turn_.wait(lk, [&] { return p.granted_ || p.gaveUp_; });
  return p.granted_;
}

void FifoMutex::lock() {
  Place p(*this);
  lock(p);
}

bool FifoMutex::try_lock() {
  std::lock_guard lk(m_);
  if (held_ || !line_.empty()) return false;
  held_ = true;
  return true;
}

void FifoMutex::unlock() {
  std::lock_guard lk(m_);
  if (line_.empty()) {
    held_ = false;
    return;
  }
  // Handed on: the lock stays held, by the first in line.
  Place* next = line_.front();
  line_.pop_front();
  next->inLine_ = false;
  next->granted_ = true;
  next->turn_.notify_one();
}

std::size_t FifoMutex::waiting() const {
  std::lock_guard lk(m_);
  return line_.size();
}

void FifoMutex::Place::giveUp() {
  std::lock_guard lk(m_.m_);
  if (granted_ || gaveUp_) return;
  gaveUp_ = true;
  // Not in line when it gave up before asking.
  if (inLine_) m_.line_.erase(at_);
  inLine_ = false;
  turn_.notify_one();
}

}  // namespace qor
