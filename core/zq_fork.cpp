/*
 * Keeps every live ZqForkSafeMutex on a doubly linked list under its own std::mutex, and registers
 * the fork handlers when the list is first used. Before fork() the handler takes the list lock and
 * then each mutex, oldest first; afterwards the parent releases them, while the child runs each
 * mutex's hook with it still held and then releases it. Construction and destruction go through
 * the list lock, so they wait while a fork is under way.
 */
#include "core/zq_fork.h"

#include <pthread.h>

#include <new>

namespace zorvane {

// The live mutexes, oldest first, and the fork handlers that hold them all.
struct ZqForkSafeList {
  std::mutex mutex;
  ZqForkSafeMutex* first = nullptr;
  ZqForkSafeMutex* last = nullptr;

  // Never destroyed: a mutex may outlive static destruction, and the handlers
  // stay registered until the process ends.
  static ZqForkSafeList& get() {
    static ZqForkSafeList* list = [] {
      pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
      return new ZqForkSafeList;
    }();
    return *list;
  }

  void add(ZqForkSafeMutex* m) {
    std::lock_guard<std::mutex> lock(mutex);
    m->prev_ = last;
    (last ? last->next_ : first) = m;
    last = m;
  }

  void remove(ZqForkSafeMutex* m) {
    std::lock_guard<std::mutex> lock(mutex);
    (m->prev_ ? m->prev_->next_ : first) = m->next_;
    (m->next_ ? m->next_->prev_ : last) = m->prev_;
  }

  std::vector<ZqForkSafeMutex*> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<ZqForkSafeMutex*> all;
    for (ZqForkSafeMutex* m = first; m; m = m->next_) all.push_back(m);
    return all;
  }

  static void before_fork() {
    ZqForkSafeList& l = get();
    // The list lock is taken first and held until after the fork, so the chain cannot change while
    // the handlers walk it.
    l.mutex.lock();
    for (ZqForkSafeMutex* m = l.first; m; m = m->next_) m->mutex_.lock();
  }

  static void after_fork_in_parent() {
    ZqForkSafeList& l = get();
    for (ZqForkSafeMutex* m = l.first; m; m = m->next_) m->mutex_.unlock();
    l.mutex.unlock();
  }

  static void after_fork_in_child() {
    ZqForkSafeList& l = get();
    for (ZqForkSafeMutex* m = l.first; m; m = m->next_) {
      if (m->in_child_) m->in_child_();
      m->mutex_.unlock();
    }
    l.mutex.unlock();
  }
};

ZqForkSafeMutex::ZqForkSafeMutex(std::function<void()> in_child) : in_child_(std::move(in_child)) {
  ZqForkSafeList::get().add(this);
}

ZqForkSafeMutex::~ZqForkSafeMutex() { ZqForkSafeList::get().remove(this); }

// Constructs a new object in place without running the old one's destructor.
void zq_renew_condition(std::condition_variable& cv) { new (&cv) std::condition_variable; }

namespace detail {

std::vector<ZqForkSafeMutex*> zq_fork_safe_mutexes() { return ZqForkSafeList::get().snapshot(); }

}  // namespace detail
}  // namespace zorvane
