#include "platform/worker_pool.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <algorithm>

#include <oneapi/tbb/global_control.h>

namespace velkan::pool {

namespace {

std::size_t parse_positive(const char* text) {
  if (text == nullptr) return 0;
  std::size_t value = 0;
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || ptr != end || value == 0) return 0;
  // More threads than this helps no one; a mistyped huge value must not exhaust the system.
  return value < 1024 ? value : 1024;
}

}  // namespace

std::size_t threads_from_env(const char* num_threads, const char* num_cpus) {
  if (std::size_t n = parse_positive(num_threads)) return n;
  return parse_positive(num_cpus);
}

namespace {
std::atomic<bool> g_created{false};
std::atomic<tbb::global_control*> g_limit{nullptr};
}  // namespace

bool exists() noexcept { return g_created.load(); }

tbb::task_arena& arena() {
  // Never destroyed: worker threads may outlive static destruction at process exit.
  static tbb::task_arena* pool = [] {
    std::size_t n =
        threads_from_env(std::getenv("VELKAN_NUM_THREADS"), std::getenv("VELKAN_NUM_CPUS"));
    if (n > 0) {
      // Allow more workers than processors when asked for explicitly.
      // Kept reachable for the whole process, like the arena.
      g_limit.store(new tbb::global_control(tbb::global_control::max_allowed_parallelism, n));
    }
    auto* a = n > 0 ? new tbb::task_arena(static_cast<int>(n)) : new tbb::task_arena();
    a->initialize();
    g_created.store(true);
    return a;
  }();
  return *pool;
}

std::size_t num_threads() { return static_cast<std::size_t>(arena().max_concurrency()); }

namespace {

// One batch: its items cut into contiguous runs that any thread may take, the caller too.
struct Job {
  const std::function<void(std::size_t)>* body;
  std::size_t n = 0;
  std::size_t runs = 0;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};
  std::mutex mutex;
  std::condition_variable all_done;
  std::exception_ptr error;

  void work() {
    for (;;) {
      const std::size_t r = next.fetch_add(1);
      if (r >= runs) return;
      const std::size_t begin = r * n / runs, end = (r + 1) * n / runs;
      try {
        for (std::size_t i = begin; i < end; ++i) (*body)(i);
      } catch (...) {
        std::lock_guard lock(mutex);
        if (!error) error = std::current_exception();
      }
      if (finished.fetch_add(1) + 1 == runs) {
        std::lock_guard lock(mutex);
        all_done.notify_all();
      }
    }
  }
};

class StdPool {
 public:
  explicit StdPool(std::size_t threads) {
    for (std::size_t t = 0; t < threads; ++t) {
      std::thread([this] { serve(); }).detach();
    }
  }
  void submit(const std::shared_ptr<Job>& job, std::size_t copies) {
    {
      std::lock_guard lock(mutex_);
      for (std::size_t c = 0; c < copies; ++c) queue_.push_back(job);
    }
    ready_.notify_all();
  }

 private:
  void serve() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job->work();
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<Job>> queue_;
};

}  // namespace

void for_each_index_std(std::size_t n, const std::function<void(std::size_t)>& f) {
  const std::size_t threads = num_threads();
  static StdPool* pool = new StdPool(threads > 1 ? threads - 1 : 1);
  auto job = std::make_shared<Job>();
  job->body = &f;
  job->n = n;
  job->runs = std::min(n, threads * 4);
  pool->submit(job, threads);
  job->work();
  {
    std::unique_lock lock(job->mutex);
    job->all_done.wait(lock, [&] { return job->finished.load() == job->runs; });
  }
  if (job->error) std::rethrow_exception(job->error);
}

}  // namespace velkan::pool
