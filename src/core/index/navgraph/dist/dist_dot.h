// One minus the dot product, for vectors of unit length.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <string_view>

#include "core/index/navgraph/dist/rounding_slack.h"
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
    if (d >= 0.0f) [[likely]] {
      return d;
    }
    return below_zero(a.first(n), b.first(n), d);
  }

  // A vector holding NaN makes the product NaN, which eval's check rejects.
  static bool accepts_stored(std::span<const float> v, std::span<const float>) {
    return !holds_nan(v);
  }

 private:
  // Unit vectors normalised in single precision often have a product just above 1 with
  // themselves or their near-duplicates: that is 0. Vectors that are not of unit length, or
  // hold NaN or infinities, still fail the check.
  [[gnu::cold, gnu::noinline]] static float below_zero(std::span<const float> a,
                                                       std::span<const float> b, float d) {
    float magnitude = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) {
      magnitude += std::fabs(a[i] * b[i]);
    }
    VELKAN_CHECK(rounding_explains(-d, a.size(), magnitude), "assertion failed: dot >= 0.");
    return 0.0f;
  }
};

}  // namespace velkan
