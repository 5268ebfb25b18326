// Sum of absolute differences.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <string_view>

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

  // Equals eval(a, b) whenever that is < bound; otherwise returns some v with !(v < bound),
  // possibly without reading every element. Exact because every term is >= 0 and rounding is
  // monotone, so the running sum never decreases.
  template <NumericElement T>
  float eval_bounded(std::span<const T> a, std::span<const T> b, float bound) const {
    const std::size_t n = std::min(a.size(), b.size());
    float sum = -0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      sum += std::fabs(static_cast<float>(a[i]) - static_cast<float>(b[i]));
      if (sum >= bound) {
        return sum;
      }
    }
    return sum;
  }
};

}  // namespace velkan
