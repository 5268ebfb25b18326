// Jeffreys divergence: the symmetrised Kullback-Leibler divergence.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <string_view>

#include "core/index/navgraph/dist/dist_traits.h"

namespace velkan {

struct DistJeffreys {
  static constexpr std::string_view type_name = "velkan::core::index::navgraph::dist::DistJeffreys";

  // Elements below epsilon (zeros, negatives, NaN) are raised to it in the ratio only, so the
  // logarithm stays finite; the difference uses the elements as they are.
  float eval(std::span<const float> a, std::span<const float> b) const {
    constexpr float kEpsilon = 1e-30f;
    const std::size_t n = std::min(a.size(), b.size());
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      const float d = a[i] - b[i];
      const float p = a[i] > kEpsilon ? a[i] : kEpsilon;
      const float q = b[i] > kEpsilon ? b[i] : kEpsilon;
      sum += std::log(p / q) * d;
    }
    return sum;
  }

  // A vector holding NaN makes the sum NaN, which the searches' checks on every distance
  // reject.
  static bool accepts_stored(std::span<const float> v, std::span<const float>) {
    return !holds_nan(v);
  }
};

}  // namespace velkan
