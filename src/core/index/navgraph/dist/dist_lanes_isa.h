// The many-lane kernels of each instruction set, for the dispatch in dist_lanes.cpp only: call
// one only where lane_path_runs says the processor has its instructions.
#pragma once

#include "core/index/navgraph/dist/dist_lanes.h"

namespace velkan {

#if defined(__x86_64__)
template <class T>
LaneKernel<T> avx2_lane_kernel(LaneTerm term);
template <class T>
LaneKernel<T> avx512_lane_kernel(LaneTerm term);
#endif

}  // namespace velkan
