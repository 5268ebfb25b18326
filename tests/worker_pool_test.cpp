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

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sched.h>  // unshare: pid namespaces
#endif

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

// n vectors of dim elements spread over [0, 10), with ids 0 to n - 1.
struct Rows {
  std::vector<float> data;
  std::vector<const float*> rows;
  std::vector<std::uint64_t> ids;
};
Rows spread_rows(std::uint64_t n, std::uint64_t dim) {
  Rows r;
  r.data.resize(n * dim);
  for (std::size_t i = 0; i < r.data.size(); ++i) r.data[i] = float((i * 7919) % 1000) / 100.0f;
  for (std::uint64_t i = 0; i < n; ++i) {
    r.rows.push_back(&r.data[i * dim]);
    r.ids.push_back(i);
  }
  return r;
}

// Whether a batch search of every row answers as searches one at a time on this thread do.
// (Whether a row finds itself depends on how the parallel build went, not on the pool.)
bool batch_answers_as_one_at_a_time(HnswApif32* index, const Rows& r, std::uint64_t dim) {
  NeighbourhoodBatchApi* batch =
      parallel_search_neighbours_f32(index, r.rows.size(), dim, r.rows.data(), 3, 16);
  bool same = batch->nb_request == r.rows.size();
  for (std::uint64_t q = 0; same && q < batch->nb_request; ++q) {
    NeighbourhoodApi* one = search_neighbours_f32(index, dim, r.rows[q], 3, 16);
    const NeighbourhoodApi& b = batch->neighbourhoods[q];
    same = one->nb_neighbours == b.nb_neighbours;
    for (std::int64_t i = 0; same && i < b.nb_neighbours; ++i) {
      same = one->neighbours[i].data_id == b.neighbours[i].data_id &&
             one->neighbours[i].distance == b.neighbours[i].distance;
    }
    testing::free_answer(one);
  }
  testing::free_batch(batch);
  return same;
}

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
    const Rows r = spread_rows(400, kDim);
    const auto& rows = r.rows;
    const auto& ids = r.ids;
    HnswApif32* index = init_hnsw_f32(8, 32, 6, "DistL2");
    parallel_insert_f32(index, 200, kDim, rows.data(), ids.data());

    const pid_t child = ::fork();
    if (child == 0) {
      // Exit codes name what went wrong; the parent reports them.
      ::alarm(60);
      if (testing::process_threads() != 1) std::_Exit(2);
      parallel_insert_f32(index, 200, kDim, rows.data() + 200, ids.data() + 200);
      const bool same = batch_answers_as_one_at_a_time(index, r, kDim);
      drop_hnsw_f32(index);
      if (!same) std::_Exit(3);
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

// The processes of the test below end with these codes, or 100 + the signal that ended them.
enum PidReuse : int {
  kReused = 0,
  kNoPidNamespace = 77,  // the test cannot be run here
  kForkFailed = 2,
  kOtherPid = 3,
  kWrongAnswers = 4,
  kNotItsOwnPool = 5,
  kLostTrack = 6,
};

// How a child ended, as above; any child when pid is -1.
int ended(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) <= 0) return kLostTrack;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 100 + WTERMSIG(status) : kLostTrack;
}

// The grandchild, given the maker's pid: batches on an index of its own.
[[noreturn]] void batch_as_grandchild(pid_t maker) {
  if (::getpid() != maker) std::_Exit(kOtherPid);
  ::alarm(30);
  const int before = testing::process_threads();
  constexpr std::uint64_t kDim = 4;
  const Rows r = spread_rows(64, kDim);
  const auto& rows = r.rows;
  const auto& ids = r.ids;
  HnswApif32* index = init_hnsw_f32(8, 32, 6, "DistL2");
  parallel_insert_f32(index, rows.size(), kDim, rows.data(), ids.data());
  const bool same = batch_answers_as_one_at_a_time(index, r, kDim);
  drop_hnsw_f32(index);
  if (!same) std::_Exit(kWrongAnswers);
  std::_Exit(testing::process_threads() == before + 2 ? kReused : kNotItsOwnPool);
}

// Pid 1 of a pid namespace of the test's own, where the next pid can be chosen.
int run_as_namespace_init() {
  int go[2];
  if (::pipe(go) != 0) return kLostTrack;
  const pid_t maker = ::fork();
  if (maker == 0) {
    // Makes the pool, then a child that runs no batch, and is gone.
    testing::set_pool_size_variables("2", nullptr);
    const float v[4] = {1, 2, 3, 4};
    const float* rows[2] = {v, v};
    const std::uint64_t ids[2] = {1, 2};
    HnswApif32* index = init_hnsw_f32(8, 32, 6, "DistL2");
    parallel_insert_f32(index, 2, 4, rows, ids);
    const pid_t self = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
      char c = 0;
      if (::read(go[0], &c, 1) != 1) std::_Exit(kLostTrack);
      // The maker is reaped: its pid is the next one given.
      const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
      const std::string last = std::to_string(self - 1);
      const bool chosen =
          fd >= 0 && ::write(fd, last.data(), last.size()) == static_cast<ssize_t>(last.size());
      if (fd >= 0) ::close(fd);
      if (!chosen) std::_Exit(kNoPidNamespace);
      const pid_t grandchild = ::fork();
      if (grandchild == 0) batch_as_grandchild(self);
      std::_Exit(grandchild > 0 ? ended(grandchild) : kForkFailed);
    }
    std::_Exit(child > 0 ? kReused : kForkFailed);
  }
  if (maker < 0) return kForkFailed;
  if (const int code = ended(maker); code != kReused) return code;
  if (::write(go[1], "g", 1) != 1) return kLostTrack;
  return ended(-1);  // the maker's child, now this process's
}

// A process can be given the pid of a process that made a pool and is gone: the maker forks
// a child that runs no batch and exits, and the child's child gets the maker's pid. It must
// make a pool of its own, not wait on the inherited one, whose threads are not its own.
TEST(WorkerPool, AProcessGivenTheMakersPidAfterItEndedBatchesOnAPoolOfItsOwn) {
#ifdef VELKAN_TSAN
  GTEST_SKIP() << "ThreadSanitizer stops a child that starts threads after a threaded fork";
#endif
  const pid_t outer = ::fork();
  if (outer == 0) {
#if defined(__linux__)
    if (::unshare(CLONE_NEWPID) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) {
      std::_Exit(kNoPidNamespace);
    }
#else
    std::_Exit(kNoPidNamespace);
#endif
    const pid_t init = ::fork();
    if (init == 0) std::_Exit(run_as_namespace_init());
    std::_Exit(init > 0 ? ended(init) : kForkFailed);
  }
  ASSERT_GT(outer, 0);
  const int code = ended(outer);
  if (code == kNoPidNamespace) GTEST_SKIP() << "no pid namespace with a chosen next pid here";
  EXPECT_NE(code, 100 + SIGALRM) << "the grandchild's batch never finished";
  EXPECT_NE(code, kOtherPid) << "the grandchild was not given the maker's pid";
  EXPECT_NE(code, kNotItsOwnPool) << "the grandchild's batch ran without a pool of its own";
  EXPECT_EQ(code, kReused);
}

}  // namespace
}  // namespace velkan
