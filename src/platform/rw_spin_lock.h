// A reader-writer lock in four bytes, for the one lock that every point carries. Holds are
// short (a list is copied or changed under it), so waiting spins, then yields the processor.
// A waiting writer stops new readers, so a stream of searches cannot starve an insertion.
//
// One reader is let past a waiting writer: a thread that holds a point's read lock while the
// library's caller runs code under it (its distance function). That code may search other
// indexes, whose points a writer may wait for too; had the nested read queued behind such a
// writer, the writer would wait for the outer read and the outer read for the nested one. A
// batch started there runs on the same thread (see the worker pool), so every read that the
// caller's code causes is taken by a thread counted here, and no cycle runs through the pool.
// Every other reader waits for the writer, however long the holds in progress last: a
// writer waits only for the reads that were inside when it claimed the lock, and for the
// reads that caller code under them nests.
// A writer that holds the lock (every reader gone) is always waited for: it holds nothing
// else, runs no caller code and waits on nothing while it holds this lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace velkan {

// Counts, per thread, the point read locks held while the library's caller runs code under
// them (its distance function): reads that code takes elsewhere do not queue behind waiting
// writers, and batches it starts run on this thread (see above).
class HeldForCaller {
 public:
  // This thread's count. A search looks it up once and hands it to each Scope it opens.
  static unsigned* count() noexcept { return &count_; }
  static bool any() noexcept { return count_ != 0; }

  // One such hold for the length of the scope; nothing at all for a null count.
  class Scope {
   public:
    explicit Scope(unsigned* count) noexcept : count_(count) {
      if (count_ != nullptr) ++*count_;
    }
    ~Scope() {
      if (count_ != nullptr) --*count_;
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    unsigned* const count_;
  };

 private:
  static inline thread_local unsigned count_ = 0;
};

class RwSpinLock {
 public:
  RwSpinLock() = default;
  RwSpinLock(const RwSpinLock&) = delete;
  RwSpinLock& operator=(const RwSpinLock&) = delete;

  // The uncontended case inline; waiting apart.
  [[gnu::always_inline]] void lock_shared() noexcept {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    if ((s & kWriter) == 0 && state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                                           std::memory_order_relaxed)) {
      return;
    }
    lock_shared_slow();
  }

  bool try_lock_shared() noexcept {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    while ((s & kWriter) == 0) {
      if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

  void unlock_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }

  void lock() noexcept {
    // First claim the writer bit (no reader gets in after that), then wait for the readers
    // already inside to leave.
    for (unsigned spins = 0;;) {
      std::uint32_t s = state_.load(std::memory_order_relaxed);
      if ((s & kWriter) == 0 &&
          state_.compare_exchange_weak(s, s | kWriter, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        break;
      }
      pause(spins);
    }
    for (unsigned spins = 0; (state_.load(std::memory_order_acquire) & ~kWriter) != 0;) {
      pause(spins);
    }
  }

  bool try_lock() noexcept {
    std::uint32_t expected = 0;
    return state_.compare_exchange_strong(expected, kWriter, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }

  void unlock() noexcept { state_.fetch_and(~kWriter, std::memory_order_release); }

 private:
  [[gnu::noinline]] void lock_shared_slow() noexcept {
    const bool nested = HeldForCaller::any();
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    for (unsigned spins = 0;;) {
      // While readers are inside, a writer can only be waiting, not holding: joining them
      // is safe.
      const bool writer_holds_or_waits = (s & kWriter) != 0;
      const bool readers_inside = (s & ~kWriter) != 0;
      if (!writer_holds_or_waits || (readers_inside && nested)) {
        if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
          return;
        }
        continue;
      }
      pause(spins);
      s = state_.load(std::memory_order_relaxed);
    }
  }

  static constexpr std::uint32_t kWriter = 1u << 31;
  static constexpr unsigned kSpins = 64;

  static void pause(unsigned& spins) noexcept {
    if (spins < kSpins) {
      ++spins;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    } else {
      std::this_thread::yield();
    }
  }

  std::atomic<std::uint32_t> state_{0};
};

}  // namespace velkan
