// A mutex handed on in the order it was asked for. Each waiter sleeps on a condition of its own
// and is woken only when its turn comes (the releasing thread hands the lock straight to it) or
// when it gives up; one that gives up leaves the line at once and holds up nobody behind it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

namespace qor {

class FifoMutex {
 public:
  // One place in the line, for one lock(Place&). Shared, so that a give-up from another thread
  // (the request's peer went) may come at any time, also after the wait has ended.
  class Place {
   public:
    explicit Place(FifoMutex& m) : m_(m) {}
    // The wait ends at once with false; nothing once the turn has come.
    void giveUp();

   private:
    friend FifoMutex;
    FifoMutex& m_;
    std::condition_variable turn_;
    std::list<Place*>::iterator at_;
    bool inLine_ = false;
    bool granted_ = false;
    bool gaveUp_ = false;
  };

  std::shared_ptr<Place> place() { return std::make_shared<Place>(*this); }

  // Waits for the turn; false when the place gave up first (then the lock is not held).
  bool lock(Place& p);

  // BasicLockable, for std::lock_guard and std::unique_lock: a wait that never gives up.
  void lock();
  bool try_lock();
  void unlock();

  // Places in the line now (not the holder).
  std::size_t waiting() const;

 private:
  mutable std::mutex m_;
  bool held_ = false;
  std::list<Place*> line_;
};

}  // namespace qor
