// Share of positions at which two vectors of one common length differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/index/navgraph/dist/dist_traits.h"
#include "platform/check_eq.h"
#include "platform/failure.h"

namespace velkan {

struct DistHamming {
  static constexpr std::string_view type_name = "velkan::core::index::navgraph::dist::DistHamming";

  // Lengths are checked before any element is read: unequal or empty vectors have no defined
  // distance and fail instead of reading past the shorter one.
  template <OneOf<std::int32_t, std::uint16_t, std::uint32_t, std::uint8_t> T>
  float eval(std::span<const T> a, std::span<const T> b) const {
    VELKAN_CHECK_EQ(a.size(), b.size());
    VELKAN_CHECK(!a.empty(), "assertion failed: va.len() > 0");
    const std::size_t n = a.size();
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
      count += a[i] != b[i] ? 1 : 0;
    }
    return static_cast<float>(count) / static_cast<float>(n);
  }

  // What eval's checks require of any two vectors: one common length, not zero.
  template <OneOf<std::int32_t, std::uint16_t, std::uint32_t, std::uint8_t> T>
  static bool accepts_stored(std::span<const T> v, std::span<const T> other) {
    return v.size() == other.size() && !v.empty();
  }
};

}  // namespace velkan
