// Euclidean distance.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <string_view>
#include <type_traits>

#include "core/index/navgraph/dist/dist_lanes.h"
#include "core/index/navgraph/dist/dist_traits.h"
#include "platform/failure.h"

namespace velkan {

struct DistL2 {
  static constexpr std::string_view type_name = "velkan::core::index::navgraph::dist::DistL2";

  template <NumericElement T>
  float eval(std::span<const T> a, std::span<const T> b) const {
    const std::size_t n = std::min(a.size(), b.size());
    float sum = -0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      const float d = static_cast<float>(a[i]) - static_cast<float>(b[i]);
      sum += d * d;
    }
    return root<T>(sum);
  }

  // A float vector holding NaN makes eval's sum NaN, which its check rejects.
  template <NumericElement T>
  static bool accepts_stored(std::span<const T> v, std::span<const T>) {
    return !holds_nan(v);
  }

  // Equals eval(a, b) whenever that is < bound; otherwise returns some v with !(v < bound),
  // possibly without reading every element. A float vector holding NaN may then escape the
  // check that eval makes.
  template <NumericElement T>
  float eval_bounded(std::span<const T> a, std::span<const T> b, float bound) const {
    return eval_until(a, b, abandon_threshold(bound));
  }

  // eval_bounded with its threshold (abandon_threshold of the bound) worked out beforehand,
  // for callers that test many vectors against one bound. The sum is tested once every four
  // terms.
  template <NumericElement T>
  float eval_until(std::span<const T> a, std::span<const T> b, float stop) const {
    const std::size_t n = std::min(a.size(), b.size());
    float sum = -0.0f;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      const float d0 = static_cast<float>(a[i]) - static_cast<float>(b[i]);
      const float d1 = static_cast<float>(a[i + 1]) - static_cast<float>(b[i + 1]);
      const float d2 = static_cast<float>(a[i + 2]) - static_cast<float>(b[i + 2]);
      const float d3 = static_cast<float>(a[i + 3]) - static_cast<float>(b[i + 3]);
      sum += d0 * d0;
      sum += d1 * d1;
      sum += d2 * d2;
      sum += d3 * d3;
      if (sum >= stop) return std::sqrt(sum);
    }
    for (; i < n; ++i) {
      const float d = static_cast<float>(a[i]) - static_cast<float>(b[i]);
      sum += d * d;
    }
    return root<T>(sum);
  }

  // eval_until of one vector a against four vectors of length n (each at least n; a as well),
  // each sum in its own accumulator in element order, so that the four chains of additions
  // overlap. out[k] is what eval_until(a, b[k], stop) would accept or reject alike: exact
  // below the bound, not below it otherwise.
  template <NumericElement T>
  void eval_until4(std::span<const T> a, const T* const* b, std::size_t n, float stop,
                   float* out) const {
    float s0 = -0.0f, s1 = -0.0f, s2 = -0.0f, s3 = -0.0f;
    auto add = [&](std::size_t j) {
      const float x = static_cast<float>(a[j]);
      const float d0 = x - static_cast<float>(b[0][j]);
      const float d1 = x - static_cast<float>(b[1][j]);
      const float d2 = x - static_cast<float>(b[2][j]);
      const float d3 = x - static_cast<float>(b[3][j]);
      s0 += d0 * d0;
      s1 += d1 * d1;
      s2 += d2 * d2;
      s3 += d3 * d3;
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
    out[0] = finish<T>(s0, stop);
    out[1] = finish<T>(s1, stop);
    out[2] = finish<T>(s2, stop);
    out[3] = finish<T>(s3, stop);
  }

  // eval_until4 for count vectors (each at least n long; a as well), one SIMD lane per vector
  // (up to kMaxLanes side by side) on the fastest kernels this processor runs: out[k] is what
  // eval_until(a, b[k], stop) would accept or reject alike, exact below the bound.
  template <NumericElement T>
  void eval_until_many(std::span<const T> a, const T* const* b, std::size_t count, std::size_t n,
                       float stop, float* out) const {
    static const LaneKernels<T> kernels = fastest_lane_kernels<T>(LaneTerm::square);
    check_lanes<T>(run_lanes(*this, kernels, a, b, count, n, stop, out));
  }

  // The same with every group on path's kernel; a path the processor lacks runs the portable
  // form.
  template <NumericElement T>
  void eval_until_many(LanePath path, std::span<const T> a, const T* const* b, std::size_t count,
                       std::size_t n, float stop, float* out) const {
    check_lanes<T>(
        run_lanes(*this, path_lane_kernels<T>(path, LaneTerm::square), a, b, count, n, stop, out));
  }

  // The least float t with sqrt(t) >= bound; NaN for a NaN bound, which never stops early. The
  // running sum of squares never decreases and sqrt is monotone, so a partial sum reaching t proves
  // the distance is not below bound; a partial sum below t proves nothing.
  static float abandon_threshold(float bound) {
    if (!(bound > 0.0f)) {
      return bound <= 0.0f ? 0.0f : std::numeric_limits<float>::quiet_NaN();
    }
    float t = bound * bound;
    while (std::sqrt(t) < bound) {
      t = std::nextafter(t, std::numeric_limits<float>::infinity());
    }
    while (t > 0.0f && std::sqrt(std::nextafter(t, 0.0f)) >= bound) {
      t = std::nextafter(t, 0.0f);
    }
    return t;
  }

 private:
  // A sum that reached stop needs no exact root; only an exact one is checked.
  template <class T>
  static float finish(float sum, float stop) {
    return sum >= stop ? std::sqrt(sum) : root<T>(sum);
  }

  // The check of root, made after a kernel has measured every lane.
  template <class T>
  static void check_lanes(bool sound) {
    if constexpr (std::is_same_v<T, float>) {
      VELKAN_CHECK(sound, "assertion failed: norm >= 0.");
    }
  }

  // A sum of squares is never negative, so only a NaN sum fails; integer sums cannot be NaN.
  template <class T>
  static float root(float sum) {
    if constexpr (std::is_same_v<T, float>) {
      VELKAN_CHECK(sum >= 0.0f, "assertion failed: norm >= 0.");
    }
    return std::sqrt(sum);
  }
};

}  // namespace velkan
