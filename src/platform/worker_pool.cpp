#include "platform/worker_pool.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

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

}  // namespace velkan::pool
