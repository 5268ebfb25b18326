// Which many-lane path runs: chosen once from what the processor reports.
#include "core/index/navgraph/dist/dist_lanes.h"

#include <cstdint>

#include "core/index/navgraph/dist/dist_lanes_isa.h"

namespace velkan {
namespace {

// Checks AVX-512F before AVX2 so that the widest set the processor reports wins; any other
// architecture, or a processor with neither, gets portable.
LanePath detect_lane_path() {
#if defined(__x86_64__)
  // Both also ask whether the operating system saves the wider registers.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return LanePath::avx512;
  if (__builtin_cpu_supports("avx2")) return LanePath::avx2;
#endif
  return LanePath::portable;
}

}  // namespace

LanePath fastest_lane_path() {
  // A function-local static, so detection runs once, on the first call, and every later call
  // returns the same path.
  static const LanePath path = detect_lane_path();
  return path;
}

// Every processor with AVX-512F also has AVX2.
bool lane_path_runs(LanePath path) { return path <= fastest_lane_path(); }

template <class T>
LaneKernel<T> lane_kernel(LanePath path, LaneTerm term) {
  // Relies on the enum order portable < avx2 < avx512, so asking for a path wider than this
  // processor has gives null.
  if (!lane_path_runs(path)) return nullptr;
#if defined(__x86_64__)
  if (path == LanePath::avx512) return avx512_lane_kernel<T>(term);
  if (path == LanePath::avx2) return avx2_lane_kernel<T>(term);
#else
  (void)term;
#endif
  // Reached for portable and on non-x86 builds; null tells run_lanes to use the distance's own
  // scalar form.
  return nullptr;
}

template <class T>
LaneKernels<T> fastest_lane_kernels(LaneTerm term) {
  // For example, on an AVX-512 processor a group of 12 takes the sixteen-lane kernel and a group
  // of 5 the AVX2 one; on a portable-only processor both are null.
  return {lane_kernel<T>(fastest_lane_path(), term), lane_kernel<T>(LanePath::avx2, term), nullptr};
}

// The templates are defined only here, so each of the five numeric element types is instantiated
// explicitly.
template LaneKernel<float> lane_kernel(LanePath, LaneTerm);
template LaneKernel<std::int32_t> lane_kernel(LanePath, LaneTerm);
template LaneKernel<std::uint32_t> lane_kernel(LanePath, LaneTerm);
template LaneKernel<std::uint16_t> lane_kernel(LanePath, LaneTerm);
template LaneKernel<std::uint8_t> lane_kernel(LanePath, LaneTerm);
template LaneKernels<float> fastest_lane_kernels(LaneTerm);
template LaneKernels<std::int32_t> fastest_lane_kernels(LaneTerm);
template LaneKernels<std::uint32_t> fastest_lane_kernels(LaneTerm);
template LaneKernels<std::uint16_t> fastest_lane_kernels(LaneTerm);
template LaneKernels<std::uint8_t> fastest_lane_kernels(LaneTerm);

}  // namespace velkan
