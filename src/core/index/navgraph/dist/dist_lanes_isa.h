// The many-lane kernels of each instruction set, for the dispatch in dist_lanes.cpp only: call
// one only where lane_path_runs says the processor has its instructions.
#pragma once

#include "core/index/navgraph/dist/dist_lanes.h"

// An instruction-set file puts its kernels between these two: every function defined there is
// compiled for that set (a string such as "avx2"), and nothing else is, so no inline code that
// the rest of the library shares can come out compiled for a set the processor lacks.
#define VELKAN_PRAGMA(...) _Pragma(#__VA_ARGS__)
#if defined(__clang__)
#define VELKAN_TARGET_BEGIN(isa) \
  VELKAN_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define VELKAN_TARGET_END VELKAN_PRAGMA(clang attribute pop)
#else
#define VELKAN_TARGET_BEGIN(isa) VELKAN_PRAGMA(GCC push_options) VELKAN_PRAGMA(GCC target(isa))
#define VELKAN_TARGET_END VELKAN_PRAGMA(GCC pop_options)
#endif

namespace velkan {

#if defined(__x86_64__)
template <class T>
LaneKernel<T> avx2_lane_kernel(LaneTerm term);
template <class T>
LaneKernel<T> avx512_lane_kernel(LaneTerm term);
#endif

}  // namespace velkan
