#include "platform/worker_pool.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/rw_spin_lock.h"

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

thread_local bool t_on_pool_thread = false;

// One batch handed to the pool. Its items are claimed in short runs from a shared counter,
// so a slow item holds back only the rest of its own run.
struct Batch {
  Batch(RunFn run_, void* body_, std::size_t n_, std::size_t run_length_)
      : run(run_), body(body_), n(n_), run_length(run_length_) {}

  const RunFn run;
  void* const body;
  const std::size_t n;
  const std::size_t run_length;
  std::atomic<std::size_t> next{0};
  // The fields below are guarded by the pool's mutex.
  std::size_t holders = 0;  // pool threads working this batch
  bool queued = true;       // false once every run is claimed
  std::exception_ptr error;
  std::condition_variable done;

  void work(std::mutex& mutex) {
    for (;;) {
      const std::size_t begin = next.fetch_add(run_length, std::memory_order_relaxed);
      if (begin >= n) return;
      const std::size_t end = std::min(n, begin + run_length);
      try {
        run(body, begin, end);
      } catch (...) {
        std::lock_guard lock(mutex);
        if (!error) error = std::current_exception();
      }
    }
  }
};

class Pool {
 public:
  explicit Pool(std::size_t threads) : size_(threads), owner_(::getpid()) {}

  // Separate from the constructor: a thread that started holds the pool, which must then
  // stay alive even if a later thread cannot start.
  void start() {
    for (std::size_t t = 0; t < size_; ++t) std::thread([this] { serve(); }).detach();
  }

  std::size_t size() const { return size_; }
  // The process whose threads serve the pool.
  pid_t owner() const { return owner_; }

  // Returns once every item has run; the caller only waits.
  void run(Batch& batch) {
    std::unique_lock lock(mutex_);
    queue_.push_back(&batch);
    const std::size_t runs = (batch.n - 1) / batch.run_length + 1;
    if (runs >= size_) {
      ready_.notify_all();
    } else {
      for (std::size_t r = 0; r < runs; ++r) ready_.notify_one();
    }
    batch.done.wait(lock, [&] { return !batch.queued && batch.holders == 0; });
  }

 private:
  void serve() {
    t_on_pool_thread = true;
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return !queue_.empty(); });
      Batch& batch = *queue_.front();
      ++batch.holders;
      lock.unlock();
      batch.work(mutex_);
      lock.lock();
      // Every run is claimed; those still running belong to the other holders.
      if (batch.queued) {
        queue_.erase(std::find(queue_.begin(), queue_.end(), &batch));
        batch.queued = false;
      }
      if (--batch.holders == 0) batch.done.notify_one();
    }
  }

  const std::size_t size_;
  const pid_t owner_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Batch*> queue_;
};

// Never destroyed: its threads outlive static destruction at process exit.
std::atomic<Pool*> g_pool{nullptr};

// A child of fork() inherits the pool but none of its threads: it forgets the pool, and makes
// one of its own at its first batch. It never touches the inherited one, whose lock a thread
// of the parent may have held. Registered as the library loads, before any pool can exist.
// The pool's pid is checked as well, for children made without fork handlers (_Fork, a raw
// clone); it alone would not do: a descendant can be given the pid of a maker that is gone.
void forget_pool_in_child() noexcept { g_pool.store(nullptr, std::memory_order_relaxed); }
[[maybe_unused]] const int g_fork_handler =
    ::pthread_atfork(nullptr, nullptr, forget_pool_in_child);

// Makes the pool, unless another thread of this process made one meanwhile. No lock is held
// while it is made, so a fork() at any moment leaves the child none that it could wait on.
[[gnu::noinline]] Pool& make_pool(Pool* seen) {
  std::size_t n =
      threads_from_env(std::getenv("VELKAN_NUM_THREADS"), std::getenv("VELKAN_NUM_CPUS"));
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  auto fresh = std::make_unique<Pool>(n);
  const pid_t self = ::getpid();
  for (;;) {
    if (g_pool.compare_exchange_strong(seen, fresh.get(), std::memory_order_acq_rel)) {
      // Published, so kept even if a thread cannot start (those that did serve it).
      Pool* pool = fresh.release();
      pool->start();
      return *pool;
    }
    if (seen != nullptr && seen->owner() == self) return *seen;
  }
}

Pool& instance() {
  Pool* pool = g_pool.load(std::memory_order_acquire);
  if (pool != nullptr && pool->owner() == ::getpid()) return *pool;
  return make_pool(pool);
}

}  // namespace

std::size_t num_threads() { return instance().size(); }

void run_batch(std::size_t n, RunFn run, void* body) {
  Pool& pool = instance();
  // On a pool thread, or under a point lock held for the caller's code (which may have
  // started this batch while pool threads wait for that lock), the batch runs here.
  if (n < 2 || t_on_pool_thread || HeldForCaller::any()) {
    run(body, 0, n);
    return;
  }
  // Several runs per thread, each short enough that a slow item delays little else.
  const std::size_t run_length = std::clamp<std::size_t>(n / (pool.size() * 16), 1, 32);
  Batch batch(run, body, n, run_length);
  pool.run(batch);
  if (batch.error) std::rethrow_exception(batch.error);
}

}  // namespace velkan::pool
