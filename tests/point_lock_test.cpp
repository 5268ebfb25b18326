// The point lock's rule for readers and writers: a waiting writer keeps out every new reader,
// however long the reads in progress last, except a thread that holds a read lock over the
// caller's code.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/rw_spin_lock.h"

namespace velkan {
namespace {

using namespace std::chrono_literals;

// Whether a writer waits for (or holds) the lock: a reader is then turned away.
bool writer_flagged(RwSpinLock& lock) {
  if (!lock.try_lock_shared()) return true;
  lock.unlock_shared();
  return false;
}

bool wait_until(const std::atomic<bool>& flag) {
  const auto deadline = std::chrono::steady_clock::now() + 1min;
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

// Readers whose holds overlap, each far longer than a waiting reader's patience could be,
// keep the lock read at every moment. Once a writer waits, a read that began after that may
// only get in after the writer: the writer then gets in as soon as the reads in progress end.
TEST(PointLock, AWaitingWriterKeepsOutReadsBegunAfterItHoweverLongTheHoldsInProgress) {
  RwSpinLock lock;
  constexpr int kReaders = 4;
  constexpr int kRounds = 6;
  constexpr auto kHold = 40ms;
  std::atomic<bool> writer_in{false};
  std::atomic<int> passed_writer{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      // Staggered, so that some read is always in progress while another begins.
      std::this_thread::sleep_for(kHold * r / kReaders);
      for (int round = 0; round < kRounds; ++round) {
        const bool writer_before = writer_flagged(lock);
        lock.lock_shared();
        // Let in past a writer that had claimed the lock before this read began.
        if (writer_before && !writer_in.load()) ++passed_writer;
        ++reads;
        std::this_thread::sleep_for(kHold);
        lock.unlock_shared();
      }
    });
  }
  // The writer comes once every reader is under way.
  while (reads.load() < kReaders) std::this_thread::sleep_for(1ms);
  lock.lock();
  writer_in = true;
  const int reads_before_writer = reads.load();
  lock.unlock();
  for (auto& t : readers) t.join();
  EXPECT_EQ(passed_writer.load(), 0);
  EXPECT_LT(reads_before_writer, kReaders * kRounds) << "the writer waited for every read";
}

// A thread that holds a read lock over the caller's code goes past a waiting writer while
// readers are inside (the writer waits for them anyway), but never past a writer that holds.
TEST(PointLock, AReadForTheCallersCodePassesAWaitingWriterButNeverAHoldingOne) {
  RwSpinLock lock;
  std::atomic<bool> nested_in{false};
  std::atomic<bool> writer_in{false};
  std::atomic<bool> writer_out{false};
  std::atomic<bool> nested_in_while_writer_held{false};

  lock.lock_shared();  // the outer read, over the caller's code
  std::thread writer([&] {
    lock.lock();
    writer_in = true;
    std::this_thread::sleep_for(20ms);
    writer_out = true;
    lock.unlock();
  });
  while (!writer_flagged(lock)) std::this_thread::yield();
  std::thread nested([&] {
    // As for a thread that runs the caller's code under another point's read lock.
    const HeldForCaller::Scope scope(HeldForCaller::count());
    lock.lock_shared();
    nested_in = true;
    lock.unlock_shared();
  });
  EXPECT_TRUE(wait_until(nested_in)) << "the nested read queued behind the waiting writer";
  nested.join();
  EXPECT_FALSE(writer_in.load());
  lock.unlock_shared();

  ASSERT_TRUE(wait_until(writer_in));
  std::thread late([&] {
    const HeldForCaller::Scope scope(HeldForCaller::count());
    lock.lock_shared();
    nested_in_while_writer_held = !writer_out.load();
    lock.unlock_shared();
  });
  late.join();
  writer.join();
  EXPECT_FALSE(nested_in_while_writer_held.load());
}

}  // namespace
}  // namespace velkan
