// Jensen-Shannon distance: the square root of the divergence, natural logarithms.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>
#include <string_view>

#include "core/index/navgraph/dist/rounding_slack.h"
#include "core/index/navgraph/dist/dist_traits.h"
#include "platform/check_eq.h"

namespace velkan {

struct DistJensenShannon {
  static constexpr std::string_view type_name =
      "velkan::core::index::navgraph::dist::DistJensenShannon";

  // Elements at or below 0 add no term of their own but still enter the mean.
  float eval(std::span<const float> a, std::span<const float> b) const {
    VELKAN_CHECK_EQ(a.size(), b.size());
    const std::size_t n = a.size();
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      const float m = (a[i] + b[i]) * 0.5f;
      if (a[i] > 0.0f) {
        sum += std::log(a[i] / m) * a[i];
      }
      if (b[i] > 0.0f) {
        sum += std::log(b[i] / m) * b[i];
      }
    }
    const float half = sum * 0.5f;
    if (half >= 0.0f) [[likely]] {
      return std::sqrt(half);
    }
    return below_zero(a, b, sum);
  }

  // What eval's check requires of any two vectors, one common length; and no NaN, which
  // makes the sum NaN for the searches' checks on every distance to reject.
  static bool accepts_stored(std::span<const float> v, std::span<const float> other) {
    return v.size() == other.size() && !holds_nan(v);
  }

 private:
  // The divergence of each position is never negative in exact arithmetic, so nearly equal
  // distributions can sum just below 0 by rounding alone: that is 0, not the NaN of its root.
  // A NaN sum (infinite or NaN elements) stays NaN, which the searches refuse.
  [[gnu::cold, gnu::noinline]] static float below_zero(std::span<const float> a,
                                                       std::span<const float> b, float sum) {
    // Up to 2n terms; a position's two terms never exceed a_i + b_i each in magnitude.
    float mass = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i] > 0.0f) mass += a[i];
      if (b[i] > 0.0f) mass += b[i];
    }
    if (rounding_explains(-sum, 2 * a.size(), 2.0f * mass)) return 0.0f;
    return std::sqrt(sum * 0.5f);
  }
};

}  // namespace velkan
