// The one process-wide worker pool of plain threads, made on first use and kept until the
// process ends.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>

namespace velkan::pool {

// Thread count from the two variables' values (null when unset); 0 means "not set".
std::size_t threads_from_env(const char* num_threads, const char* num_cpus);

// The pool's thread count; the first call makes the pool and starts all its threads:
// VELKAN_NUM_THREADS, else VELKAN_NUM_CPUS, when set to a positive integer, else one per
// logical processor.
std::size_t num_threads();

// Works items [begin, end) of a batch in order on the calling thread.
using RunFn = void (*)(void* body, std::size_t begin, std::size_t end);

// for_each_index without its template: body is handed to run untouched.
void run_batch(std::size_t n, RunFn run, void* body);

// Runs f(i) for every i below n and returns when all are done. Makes the pool, even for an
// empty batch. Fewer than two items, or a batch started on a pool thread or by a thread that
// holds a point lock for the caller's code (HeldForCaller), run on the calling thread;
// otherwise only pool threads run the items, in small runs taken as they come free, while
// the caller waits. A failure ends its run; the first one is raised again here once
// every other run has finished.
template <class F>
void for_each_index(std::size_t n, F&& f) {
  using Body = std::remove_reference_t<F>;
  RunFn run = [](void* body, std::size_t begin, std::size_t end) {
    Body& g = *static_cast<Body*>(body);
    for (std::size_t i = begin; i < end; ++i) g(i);
  };
  run_batch(n, run, const_cast<void*>(static_cast<const void*>(std::addressof(f))));
}

}  // namespace velkan::pool
