// A reader-writer lock in four bytes, for the one lock that every point carries. Holds are
// short (a list is copied or changed under it), so waiting spins, then yields the processor.
// A waiting writer stops new readers, so a stream of searches cannot starve an insertion.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace velkan {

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
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    for (unsigned spins = 0;;) {
      if ((s & kWriter) == 0) {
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

  static void pause(unsigned& spins) noexcept {
    if (spins < 64) {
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
