// Locks that a child made by fork() may take.
//
// fork() copies only the forking thread: a lock another thread held at that
// moment stays locked in the child for ever, and what it guarded may be half
// changed. Every ZqForkSafeMutex alive is therefore held by the forking thread
// across fork() (taken by a pthread_atfork handler), so both processes go on
// with it unlocked and consistent. A lock of this kind is never held while
// another one is taken, made or destroyed, so the handler may take them in any
// order.
//
// A condition variable has the same trouble with waiters: its state still
// counts the parent's threads that were waiting on it, and a broadcast in the
// child waits for them for ever. The child hook of the lock its waits use
// renews it (zq_renew_condition).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zorvane {

class ZqForkSafeMutex {
 public:
  // `in_child` runs in the child after the fork, with the lock still held: it
  // puts right what the child does not inherit (the parent's other threads).
  explicit ZqForkSafeMutex(std::function<void()> in_child = {});
  ~ZqForkSafeMutex();
  ZqForkSafeMutex(const ZqForkSafeMutex&) = delete;
  ZqForkSafeMutex& operator=(const ZqForkSafeMutex&) = delete;

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool try_lock() { return mutex_.try_lock(); }
  // The mutex itself, for std::condition_variable.
  std::mutex& native() { return mutex_; }

 private:
  friend struct ZqForkSafeList;
  std::mutex mutex_;
  std::function<void()> in_child_;
  ZqForkSafeMutex* prev_ = nullptr;
  ZqForkSafeMutex* next_ = nullptr;
};

// Puts a fresh condition variable in place of `cv`, whose old state is dropped,
// not destroyed (destroying it would wait for the missing waiters too). Only
// for a child hook, where no thread of the child can be waiting on `cv` yet.
void zq_renew_condition(std::condition_variable& cv);

// A process-wide object made on first use and never destroyed, without a
// static local's initialisation guard. fork() copies a guard that another
// thread holds as "in progress" for ever: had that thread been inside the
// initialiser (perhaps waiting for a lock the fork handlers hold, such as the
// list lock a ZqForkSafeMutex takes when made, or the C library's allocator
// locks), the child's first use would wait on it for ever. Here no thread
// waits on another: racing threads each make one, the first to publish wins
// and the others are freed, and a child caught in the middle finds nothing
// published and makes its own. `make` returns a new T; a throw publishes
// nothing, and the next use tries again. `slot` is constant-initialised
// (a namespace-scope or static local std::atomic<T*>{nullptr}).
template <typename T, typename Make>
T& zq_lazy(std::atomic<T*>& slot, Make&& make) {
  if (T* made = slot.load(std::memory_order_acquire)) return *made;
  std::unique_ptr<T> mine(make());
  T* first = nullptr;
  if (slot.compare_exchange_strong(first, mine.get(), std::memory_order_acq_rel)) {
    return *mine.release();
  }
  return *first;
}

// A value found once and kept, under the same terms as zq_lazy: `slot` starts
// at `unset`; threads that race each find it and store the same answer, and a
// throw from `find` keeps nothing. For answers that `find` gives alike every
// time (a probe of the machine, a cached lookup).
template <typename T, typename Find>
T zq_remembered(std::atomic<T>& slot, T unset, Find&& find) {
  if (const T known = slot.load(std::memory_order_acquire); known != unset) return known;
  const T found = find();
  slot.store(found, std::memory_order_release);
  return found;
}

namespace detail {

// The fork-safe mutexes alive now, in the order the fork handler takes them.
std::vector<ZqForkSafeMutex*> zq_fork_safe_mutexes();

}  // namespace detail
}  // namespace zorvane
