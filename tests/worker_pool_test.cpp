#include "platform/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define VELKAN_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELKAN_TSAN 1
#endif
#endif

#include <sys/wait.h>
#include <unistd.h>

#include "c_answers.h"
#include "fresh_process.h"
#include "platform/failure.h"
#include "velkan/velkan.h"

namespace velkan {
namespace {

using ThreadIds = std::vector<std::thread::id>;

std::set<std::thread::id> distinct(const ThreadIds& ids) { return {ids.begin(), ids.end()}; }

// The thread that ran each item of a batch of n.
ThreadIds threads_of_batch(std::size_t n) {
  ThreadIds ran(n);
  pool::for_each_index(n, [&](std::size_t i) { ran[i] = std::this_thread::get_id(); });
  return ran;
}

// Lets its callers go on only once `count` of them have arrived (or a minute has passed,
// when it answers false): items that all pass it ran on `count` threads at once.
class Rendezvous {
 public:
  explicit Rendezvous(std::size_t count) : count_(count) {}
  bool arrive_and_wait() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    all_.notify_all();
    return all_.wait_for(lock, std::chrono::minutes(1), [this] { return arrived_ >= count_; });
  }

 private:
  const std::size_t count_;
  std::size_t arrived_ = 0;
  std::mutex mutex_;
  std::condition_variable all_;
};

// Collects the failures of a check that runs in a fresh process.
struct Failures {
  std::string text;
  void expect(bool ok, const std::string& what) {
    if (!ok) text += what + "\n";
  }
};

TEST(WorkerPool, BatchesOfTwoOrMoreRunOnPoolThreadsOnlyAndAllThreadsTakePart) {
  testing::expect_in_fresh_process([] {
    testing::set_pool_size_variables("4", nullptr);
    const std::thread::id caller = std::this_thread::get_id();
    Failures f;
    f.text += testing::threads_started_by([] { threads_of_batch(0); }, 4);
    const int started = testing::process_threads();
    f.expect(threads_of_batch(1) == ThreadIds{caller}, "one item runs on the caller");
    for (std::size_t n : {2, 3, 1000}) {
      const auto seen = distinct(threads_of_batch(n));
      f.expect(!seen.contains(caller), std::to_string(n) + " items: none on the caller");
      f.expect(seen.size() <= 4, std::to_string(n) + " items: no thread beyond the pool's");
    }
    // Four items that can only end together: each pool thread runs one.
    Rendezvous all(4);
    std::atomic<bool> met{true};
    ThreadIds ran(4);
    pool::for_each_index(4, [&](std::size_t i) {
      ran[i] = std::this_thread::get_id();
      if (!all.arrive_and_wait()) met = false;
    });
    f.expect(met, "four items ran at the same time");
    f.expect(distinct(ran).size() == 4 && !distinct(ran).contains(caller),
             "four distinct pool threads");
    f.expect(testing::process_threads() == started, "no thread started after the pool's");
    return f.text;
  });
}

TEST(WorkerPool, OneThreadWhenAskedForOne) {
  testing::expect_in_fresh_process([] {
    testing::set_pool_size_variables("1", nullptr);
    ThreadIds ran;
    std::string failure = testing::threads_started_by([&] { ran = threads_of_batch(50); }, 1);
    const auto seen = distinct(ran);
    if (seen.size() != 1 || seen.contains(std::this_thread::get_id())) {
      failure += " the 50 items did not all run on the one pool thread";
    }
    return failure;
  });
}

TEST(WorkerPool, ASlowItemHoldsBackNoOtherItem) {
  testing::expect_in_fresh_process([] {
    testing::set_pool_size_variables("4", nullptr);
    constexpr std::size_t kItems = 64;
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t finished = 0;
    bool others_finished = false;
    pool::for_each_index(kItems, [&](std::size_t i) {
      std::unique_lock lock(mutex);
      if (i == 0) {
        others_finished =
            changed.wait_for(lock, std::chrono::minutes(1), [&] { return finished == kItems - 1; });
      } else {
        ++finished;
        changed.notify_all();
      }
    });
    return others_finished ? "" : "items waited behind the slow first item";
  });
}

TEST(WorkerPool, FirstFailureReachesTheCallerOnceNoItemRuns) {
  std::atomic<int> in_flight{0};
  std::atomic<bool> last_ran{false};
  constexpr std::size_t kItems = 200;
  try {
    pool::for_each_index(kItems, [&](std::size_t i) {
      ++in_flight;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      --in_flight;
      if (i == 3 || i == 150) throw InvariantFailure("item " + std::to_string(i));
      if (i == kItems - 1) last_ran = true;
    });
    ADD_FAILURE() << "no failure reached the caller";
  } catch (const InvariantFailure& e) {
    EXPECT_EQ(in_flight.load(), 0);
    EXPECT_TRUE(std::string(e.what()) == "item 3" || std::string(e.what()) == "item 150")
        << e.what();
  }
  EXPECT_TRUE(last_ran.load());
}

TEST(WorkerPool, ABatchStartedOnAPoolThreadRunsOnThatThread) {
  // Every pool thread is busy with an item of the outer batch when the inner batches start:
  // handing them to the pool could never finish.
  const std::size_t n = pool::num_threads();
  Rendezvous all(n);
  std::atomic<bool> met{true};
  std::atomic<int> inner_elsewhere{0};
  pool::for_each_index(n, [&](std::size_t) {
    if (!all.arrive_and_wait()) met = false;
    for (std::thread::id id : threads_of_batch(20)) {
      if (id != std::this_thread::get_id()) ++inner_elsewhere;
    }
  });
  EXPECT_TRUE(met);
  EXPECT_EQ(inner_elsewhere.load(), 0);
}

TEST(WorkerPool, BatchesFromSeveralCallersAtOnceEachRunEveryItemOnce) {
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        std::vector<int> runs(100, 0);
        pool::for_each_index(runs.size(), [&](std::size_t i) { ++runs[i]; });
        for (int r : runs) wrong += r != 1;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// What a parent that forks its workers does (Python's multiprocessing by default on Linux):
// batches before the fork, then batches and a release in the child, which inherits the pool
// object but none of its threads.
TEST(WorkerPool, AForkedChildBatchesOnAPoolOfItsOwn) {
#ifdef VELKAN_TSAN
  GTEST_SKIP() << "ThreadSanitizer stops a child that starts threads after a threaded fork";
#endif
  testing::expect_in_fresh_process([] {
    testing::set_pool_size_variables("3", nullptr);
    constexpr std::uint64_t kDim = 8;
    std::vector<float> data(400 * kDim);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = float((i * 7919) % 1000) / 100.0f;
    std::vector<const float*> rows;
    std::vector<std::uint64_t> ids;
    for (std::uint64_t i = 0; i < 400; ++i) {
      rows.push_back(&data[i * kDim]);
      ids.push_back(i);
    }
    HnswApif32* index = init_hnsw_f32(8, 32, 6, "DistL2");
    parallel_insert_f32(index, 200, kDim, rows.data(), ids.data());

    const pid_t child = ::fork();
    if (child == 0) {
      // Exit codes name what went wrong; the parent reports them.
      ::alarm(60);
      if (testing::process_threads() != 1) std::_Exit(2);
      parallel_insert_f32(index, 200, kDim, rows.data() + 200, ids.data() + 200);
      NeighbourhoodBatchApi* answers =
          parallel_search_neighbours_f32(index, 400, kDim, rows.data(), 1, 16);
      int wrong = 0;
      for (std::uint64_t q = 0; q < answers->nb_request; ++q) {
        const NeighbourhoodApi& a = answers->neighbourhoods[q];
        wrong += a.nb_neighbours != 1 || a.neighbours[0].distance != 0.0f;
      }
      testing::free_batch(answers);
      drop_hnsw_f32(index);
      if (wrong > 20) std::_Exit(3);
      if (testing::process_threads() != 1 + 3) std::_Exit(4);
      std::_Exit(0);
    }
    Failures f;
    f.expect(child > 0, "fork failed");
    int status = 0;
    if (child > 0) ::waitpid(child, &status, 0);
    f.expect(!WIFSIGNALED(status) || WTERMSIG(status) != SIGALRM,
             "the child's batches did not finish within a minute");
    f.expect(!WIFSIGNALED(status) || WTERMSIG(status) == SIGALRM,
             "the child ended on signal " + std::to_string(WTERMSIG(status)));
    f.expect(!WIFEXITED(status) || WEXITSTATUS(status) == 0,
             "the child failed with code " + std::to_string(WEXITSTATUS(status)));
    // The parent's pool is untouched by the child.
    parallel_insert_f32(index, 200, kDim, rows.data() + 200, ids.data() + 200);
    drop_hnsw_f32(index);
    return f.text;
  });
}

}  // namespace
}  // namespace velkan
