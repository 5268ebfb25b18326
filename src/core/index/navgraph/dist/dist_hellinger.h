// Hellinger distance between discrete probability distributions.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <string_view>

#include "core/index/navgraph/dist/rounding_slack.h"
#include "platform/failure.h"

namespace velkan {

struct DistHellinger {
  static constexpr std::string_view type_name =
      "velkan::core::index::navgraph::dist::DistHellinger";

  // The roots are taken separately so that a negative element yields NaN and fails the check.
  // A sum slightly above 1 from rounding is tolerated and gives 0.
  float eval(std::span<const float> a, std::span<const float> b) const {
    const std::size_t n = std::min(a.size(), b.size());
    float s = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      s += std::sqrt(a[i]) * std::sqrt(b[i]);
    }
    const float t = 1.0f - s;
    // Long distributions normalised in single precision exceed the fixed tolerance by
    // rounding alone; their terms are never negative, so s is their magnitude.
    VELKAN_CHECK(t >= -0.000001f || rounding_explains(-t, n, s),
                 "assertion failed: 1. - dist >= -0.000001");
    return std::sqrt(std::max(t, 0.0f));
  }
};

}  // namespace velkan
