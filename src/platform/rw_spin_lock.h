// A reader-writer lock in four bytes, for the one lock that every point carries. Holds are
// short (a list is copied or changed under it), so waiting spins, then yields the processor.
// A waiting writer stops new readers, so a stream of searches cannot starve an insertion.
//
// But a reader may hold a point's lock while it runs code that waits on other readers: a
// caller's distance function, called under the lock, that searches another index (whose
// points a writer may wait for too), or that waits for the worker pool. A reader that
// waited for a waiting writer there could close a cycle: the writer waits for the outer
// read, the outer read for the inner one. So the writer's precedence has two bounds:
// - a thread that holds a read lock over the caller's code never waits for a waiting writer;
// - any other reader (a pool thread working a batch that such a function started, say)
//   waits for one at most kPatience, far beyond an ordinary hold, and then goes in: a writer
//   waits that long only behind a reader that waits itself or runs slow caller code, and
//   letting readers in then costs the writer its precedence, never its progress.
// A writer that holds the lock (every reader gone) is always waited for: it holds nothing
// else and waits on nothing while it holds this lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace velkan {

// Counts, per thread, the point read locks held while the library's caller runs code under
// them (its distance function): reads that code takes elsewhere do not queue behind waiting
// writers (see above).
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
    bool overdue = false;
    std::chrono::steady_clock::time_point since{};
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    for (unsigned spins = 0;;) {
      // While readers are inside, a writer can only be waiting, not holding: joining them
      // is safe.
      const bool writer_holds_or_waits = (s & kWriter) != 0;
      const bool readers_inside = (s & ~kWriter) != 0;
      if (!writer_holds_or_waits || (readers_inside && (nested || overdue))) {
        if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
          return;
        }
        continue;
      }
      pause(spins);
      if (spins >= kSpins && readers_inside && !overdue) {
        const auto now = std::chrono::steady_clock::now();
        if (since == std::chrono::steady_clock::time_point{}) {
          since = now;
        } else if (now - since >= kPatience) {
          overdue = true;
        }
      }
      s = state_.load(std::memory_order_relaxed);
    }
  }

  static constexpr std::uint32_t kWriter = 1u << 31;
  static constexpr unsigned kSpins = 64;
  // How long a reader that holds no lock over the caller's code waits for a waiting writer:
  // far beyond any ordinary hold of a point's lock.
  static constexpr std::chrono::milliseconds kPatience{10};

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
