// Built with -march=native and its own flags: the only code of the benchmark that may use
// instructions beyond the baseline, and the only one that includes hnswlib's kernels.
#include "bench_lanes_native.h"

// GCC 12's AVX-512 intrinsics fill unused operands from a self-initialised variable, which it
// then reports as uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <hnswlib/hnswlib.h>
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <map>
#include <memory>

namespace velkan::bench {

PeerL2 hnswlib_l2(std::size_t dim) {
  static std::map<std::size_t, std::unique_ptr<hnswlib::L2Space>> spaces;
  auto& space = spaces[dim];
  if (!space) space = std::make_unique<hnswlib::L2Space>(dim);
  return space->get_dist_func();
}

#if defined(__AVX512F__)
namespace {
float fma16(const void* a, const void* b, const void* dim) {
  const auto* pa = static_cast<const float*>(a);
  const auto* pb = static_cast<const float*>(b);
  const std::size_t n = *static_cast<const std::size_t*>(dim);
  __m512 sum = _mm512_setzero_ps();
  for (std::size_t i = 0; i < n; i += 16) {
    const __m512 d = _mm512_sub_ps(_mm512_loadu_ps(pa + i), _mm512_loadu_ps(pb + i));
    sum = _mm512_fmadd_ps(d, d, sum);
  }
  return _mm512_reduce_add_ps(sum);
}
}  // namespace

PeerL2 fma16_l2() { return &fma16; }
#else
PeerL2 fma16_l2() { return nullptr; }
#endif

}  // namespace velkan::bench
