// One minus the dot product, for vectors of unit length.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string_view>

#include "core/index/navgraph/dist/dist_traits.h"
#include "platform/failure.h"

namespace velkan {

struct DistDot {
  static constexpr std::string_view type_name = "velkan::core::index::navgraph::dist::DistDot";

  float eval(std::span<const float> a, std::span<const float> b) const {
    const std::size_t n = std::min(a.size(), b.size());
    float dot = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      dot += a[i] * b[i];
    }
    const float d = 1.0f - dot;
    VELKAN_CHECK(d >= 0.0f, "assertion failed: dot >= 0.");
    return d;
  }

  // A vector holding NaN makes the product NaN, which eval's check rejects.
  static bool accepts_stored(std::span<const float> v, std::span<const float>) {
    return !holds_nan(v);
  }
};

}  // namespace velkan
