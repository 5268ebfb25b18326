// Sum of absolute differences.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <string_view>

#include "core/index/navgraph/dist/dist_lanes.h"
#include "core/index/navgraph/dist/dist_traits.h"

namespace velkan {

struct DistL1 {
  static constexpr std::string_view type_name = "velkan::core::index::navgraph::dist::DistL1";

  // Elements are converted to float before the difference (u32 as its unsigned value); the sum
  // starts at -0.0 so that an empty pairing gives -0.0.
  template <NumericElement T>
  float eval(std::span<const T> a, std::span<const T> b) const {
    const std::size_t n = std::min(a.size(), b.size());
    float sum = -0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      sum += std::fabs(static_cast<float>(a[i]) - static_cast<float>(b[i]));
    }
    return sum;
  }

  // A float vector holding NaN makes the sum NaN, which the searches' checks on every
  // distance reject.
  template <NumericElement T>
  static bool accepts_stored(std::span<const T> v, std::span<const T>) {
    return !holds_nan(v);
  }

  // Equals eval(a, b) whenever that is < bound; otherwise returns some v with !(v < bound),
  // possibly without reading every element. Exact because every term is >= 0 and rounding is
  // monotone, so the running sum never decreases.
  template <NumericElement T>
  float eval_bounded(std::span<const T> a, std::span<const T> b, float bound) const {
    return eval_until(a, b, abandon_threshold(bound));
  }

  // The running sum that proves the distance is not below bound: the bound itself.
  static float abandon_threshold(float bound) { return bound; }

  // eval_bounded with its threshold worked out beforehand, for callers that test many
  // vectors against one bound. The sum is tested once every four terms.
  template <NumericElement T>
  float eval_until(std::span<const T> a, std::span<const T> b, float stop) const {
    const std::size_t n = std::min(a.size(), b.size());
    float sum = -0.0f;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      sum += std::fabs(static_cast<float>(a[i]) - static_cast<float>(b[i]));
      sum += std::fabs(static_cast<float>(a[i + 1]) - static_cast<float>(b[i + 1]));
      sum += std::fabs(static_cast<float>(a[i + 2]) - static_cast<float>(b[i + 2]));
      sum += std::fabs(static_cast<float>(a[i + 3]) - static_cast<float>(b[i + 3]));
      if (sum >= stop) return sum;
    }
    for (; i < n; ++i) sum += std::fabs(static_cast<float>(a[i]) - static_cast<float>(b[i]));
    return sum;
  }

  // eval_until of one vector a against four vectors of length n (each at least n; a as well),
  // each sum in its own accumulator in element order, so that the four chains of additions
  // overlap.
  template <NumericElement T>
  void eval_until4(std::span<const T> a, const T* const* b, std::size_t n, float stop,
                   float* out) const {
    float s0 = -0.0f, s1 = -0.0f, s2 = -0.0f, s3 = -0.0f;
    auto add = [&](std::size_t j) {
      const float x = static_cast<float>(a[j]);
      s0 += std::fabs(x - static_cast<float>(b[0][j]));
      s1 += std::fabs(x - static_cast<float>(b[1][j]));
      s2 += std::fabs(x - static_cast<float>(b[2][j]));
      s3 += std::fabs(x - static_cast<float>(b[3][j]));
    };
    std::size_t i = 0;
    bool stopped = false;
    for (; !stopped && i + 4 <= n; i += 4) {
      for (std::size_t j = i; j < i + 4; ++j) add(j);
      stopped = s0 >= stop && s1 >= stop && s2 >= stop && s3 >= stop;
    }
    if (!stopped) {
      for (; i < n; ++i) add(i);
    }
    out[0] = s0;
    out[1] = s1;
    out[2] = s2;
    out[3] = s3;
  }

  // eval_until4 for count vectors (each at least n long; a as well), one SIMD lane per vector
  // (up to kMaxLanes side by side) on the fastest kernels this processor runs: out[k] is what
  // eval_until(a, b[k], stop) would accept or reject alike, exact below the bound.
  template <NumericElement T>
  void eval_until_many(std::span<const T> a, const T* const* b, std::size_t count, std::size_t n,
                       float stop, float* out) const {
    static const LaneKernels<T> kernels = fastest_lane_kernels<T>(LaneTerm::absolute);
    run_lanes(*this, kernels, a, b, count, n, stop, out);
  }

  // The same with every group on path's kernel; a path the processor lacks runs the portable
  // form.
  template <NumericElement T>
  void eval_until_many(LanePath path, std::span<const T> a, const T* const* b, std::size_t count,
                       std::size_t n, float stop, float* out) const {
    run_lanes(*this, path_lane_kernels<T>(path, LaneTerm::absolute), a, b, count, n, stop, out);
  }
};

}  // namespace velkan
