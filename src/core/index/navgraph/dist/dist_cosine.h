// Cosine distance.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <string_view>

#include "core/index/navgraph/dist/rounding_slack.h"

namespace velkan {

struct DistCosine {
  static constexpr std::string_view type_name = "velkan::core::index::navgraph::dist::DistCosine";

  // Only the paired elements enter the norms. The squared norms are multiplied before the one
  // root; a zero (or NaN) norm gives 0. Results at or above 0 are not clamped.
  float eval(std::span<const float> a, std::span<const float> b) const {
    const std::size_t n = std::min(a.size(), b.size());
    float na = 0.0f;
    float dot = 0.0f;
    float nb = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      na += a[i] * a[i];
      dot += a[i] * b[i];
      nb += b[i] * b[i];
    }
    if (na > 0.0f && nb > 0.0f) {
      const float r = 1.0f - dot / std::sqrt(nb * na);
      if (r >= 0.0f) [[likely]] {
        return r;
      }
      return below_zero(r, n, dot, na, nb);
    }
    return 0.0f;
  }

 private:
  // The searches refuse distances below 0 or NaN, which finite vectors reach only by rounding.
  [[gnu::cold, gnu::noinline]] static float below_zero(float r, std::size_t n, float dot, float na,
                                                       float nb) {
    // The quotient never exceeds 1 in exact arithmetic; its three sums, product, root and
    // quotient lift it by rounding alone, as for parallel vectors that are not equal.
    if (rounding_explains(-r, n, 1.0f)) return 0.0f;
    // Squared norms so small that their product underflows leave an infinite, NaN or
    // few-bit quotient; with the roots taken apart nothing underflows, and what precision
    // such tiny norms lack is clamped into the distance's range.
    if (nb * na < std::numeric_limits<float>::min() && std::isfinite(dot)) {
      return std::clamp(1.0f - dot / (std::sqrt(nb) * std::sqrt(na)), 0.0f, 2.0f);
    }
    // Infinite elements: outside the limits, refused by the searches.
    return r;
  }
};

}  // namespace velkan
