// One query against many vectors at once, one SIMD lane per vector. Each lane sums its own
// vector's terms in element order with a separate multiply and add, so every lane gives the bits
// of the one-at-a-time loop; a single distance is never split across lanes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace velkan {

// The instruction sets a group of distances can run on; portable runs everywhere.
enum class LanePath : std::uint8_t { portable, avx2, avx512 };

// The most vectors one kernel call takes.
inline constexpr std::size_t kMaxLanes = 16;

// The fastest path this processor runs, found once.
LanePath fastest_lane_path();

// Whether this processor (and its operating system) runs path.
bool lane_path_runs(LanePath path);

enum class LaneTerm : std::uint8_t { absolute, square };

// Sums the terms of query against count (1 to kMaxLanes) vectors over their first n elements,
// each in its own accumulator starting at -0.0 and in element order, and stops once every sum
// has reached stop (tested every few elements). absolute sums |q - v|: out[k] is the sum.
// square sums (q - v)^2: out[k] is its square root. Returns false when some sum below stop
// is not >= 0 (a NaN), the case the checked root refuses.
template <class T>
using LaneKernel = bool (*)(const T* query, const T* const* vectors, std::size_t count,
                            std::size_t n, float stop, float* out);

// The kernel of path for term; null for the portable path and for a path this processor lacks.
template <class T>
LaneKernel<T> lane_kernel(LanePath path, LaneTerm term);

// The kernel for each size of group. A kernel costs about as much for one vector as for all its
// lanes, and a lone vector is fastest in the scalar loop, so by default groups of up to
// kNarrowLanes take an eight-lane kernel and a lone vector none (null: the portable form).
inline constexpr std::size_t kNarrowLanes = 8;
template <class T>
struct LaneKernels {
  LaneKernel<T> wide;    // up to kMaxLanes vectors
  LaneKernel<T> narrow;  // up to kNarrowLanes vectors
  LaneKernel<T> single;  // one vector

  LaneKernel<T> for_count(std::size_t count) const {
    return count == 1 ? single : count <= kNarrowLanes ? narrow : wide;
  }
};

// The fastest kernels this processor runs, for each size of group.
template <class T>
LaneKernels<T> fastest_lane_kernels(LaneTerm term);

// Path's kernel for every size of group.
template <class T>
LaneKernels<T> path_lane_kernels(LanePath path, LaneTerm term) {
  const LaneKernel<T> kernel = lane_kernel<T>(path, term);
  return {kernel, kernel, kernel};
}

// Measures a against count vectors of length n, kMaxLanes at a time, each group on its kernel
// or, without one, with d's four-at-a-time form (which checks its own roots). Returns false
// when a kernel found a sum that the checked root refuses.
template <class D, class T>
bool run_lanes(const D& d, const LaneKernels<T>& kernels, std::span<const T> a, const T* const* b,
               std::size_t count, std::size_t n, float stop, float* out) {
  bool sound = true;
  for (std::size_t i = 0; i < count; i += kMaxLanes) {
    const std::size_t m = std::min(kMaxLanes, count - i);
    const LaneKernel<T> kernel = kernels.for_count(m);
    if (kernel != nullptr) {
      sound &= kernel(a.data(), b + i, m, n, stop, out + i);
      continue;
    }
    std::size_t k = i;
    for (; k + 4 <= i + m; k += 4) d.eval_until4(a, b + k, n, stop, out + k);
    for (; k < i + m; ++k) out[k] = d.eval_until(a.first(n), std::span<const T>(b[k], n), stop);
  }
  return sound;
}

}  // namespace velkan
