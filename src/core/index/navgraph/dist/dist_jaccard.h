// Weighted Jaccard distance of vectors of non-negative integers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/index/navgraph/dist/dist_traits.h"

namespace velkan {

struct DistJaccard {
  static constexpr std::string_view type_name = "velkan::core::index::navgraph::dist::DistJaccard";

  // 64-bit sums cannot wrap for u32 elements; the quotient in double gives the float nearest to
  // the true ratio, which a float quotient would miss.
  template <OneOf<std::uint16_t, std::uint32_t, std::uint8_t> T>
  float eval(std::span<const T> a, std::span<const T> b) const {
    const std::size_t n = std::min(a.size(), b.size());
    if (n == 0) {
      return 0.0f;
    }
    std::uint64_t sum_min = 0;
    std::uint64_t sum_max = 0;
    for (std::size_t i = 0; i < n; ++i) {
      sum_min += std::min(a[i], b[i]);
      sum_max += std::max(a[i], b[i]);
    }
    if (sum_max == 0) {
      return 0.0f;
    }
    const double ratio = static_cast<double>(sum_min) / static_cast<double>(sum_max);
    return static_cast<float>(1.0 - ratio);
  }
};

}  // namespace velkan
