// The one process-wide worker pool, made on first use and kept until the process ends.
#pragma once

#include <cstddef>
#include <functional>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

namespace velkan::pool {

// The pool, created by the first call: VELKAN_NUM_THREADS, else VELKAN_NUM_CPUS, when set to
// a positive integer, else one worker per logical processor.
tbb::task_arena& arena();

std::size_t num_threads();

// Whether the pool has been created yet.
bool exists() noexcept;

// Thread count from the two variables' values (null when unset); 0 means "not set".
std::size_t threads_from_env(const char* num_threads, const char* num_cpus);

// The same fork-join loop over plain threads of our own. ThreadSanitizer cannot see the
// synchronisation inside the (uninstrumented) oneTBB library and reports its task hand-offs
// as races, so thread-sanitized builds run batches here instead.
void for_each_index_std(std::size_t n, const std::function<void(std::size_t)>& f);

// Runs f(i) for every i below n and returns when all are done; the first failure is
// re-raised here. Fewer than two items run on the calling thread. Creates the pool.
template <class F>
void for_each_index(std::size_t n, F&& f) {
  tbb::task_arena& pool = arena();
  if (n < 2) {
    for (std::size_t i = 0; i < n; ++i) f(i);
    return;
  }
#if defined(VELKAN_STD_POOL)
  (void)pool;
  for_each_index_std(n, std::function<void(std::size_t)>(std::ref(f)));
  return;
#endif
  pool.execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t i = r.begin(); i != r.end(); ++i) f(i);
                      });
  });
}

}  // namespace velkan::pool
