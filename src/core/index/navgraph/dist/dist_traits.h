// Which element types a distance serves.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>

namespace velkan {

template <class T, class... U>
concept OneOf = (std::same_as<T, U> || ...);

// Element types with numeric values (every element type except NoData).
template <class T>
concept NumericElement = OneOf<T, float, std::int32_t, std::uint16_t, std::uint32_t, std::uint8_t>;

// Whether distance D evaluates vectors of element type T.
template <class D, class T>
inline constexpr bool is_distance_for = requires(const D& d, std::span<const T> v) {
  { d.eval(v, v) } -> std::same_as<float>;
};

}  // namespace velkan
