// Cosine distance.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <string_view>

namespace velkan {

struct DistCosine {
  static constexpr std::string_view type_name = "velkan::core::index::navgraph::dist::DistCosine";

  // Only the paired elements enter the norms. The squared norms are multiplied before the one
  // root; a zero (or NaN) norm gives 0. The result is not clamped.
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
      return 1.0f - dot / std::sqrt(nb * na);
    }
    return 0.0f;
  }
};

}  // namespace velkan
