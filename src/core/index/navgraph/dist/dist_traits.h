// Which element types a distance serves, and which vectors an index of it may hold.
#pragma once

#include <algorithm>
#include <cmath>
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

// Only float vectors can hold NaN.
template <class T>
bool holds_nan(std::span<const T> v) {
  if constexpr (std::same_as<T, float>) {
    return std::ranges::any_of(v, [](float x) { return std::isnan(x); });
  } else {
    return false;
  }
}

// Whether an index of distance D may hold v beside other, another of its vectors: a distance
// whose checks reject some vectors whatever they are compared with says which through its
// static accepts_stored; the others accept every vector.
template <class D, class T>
bool stored_vector_accepted(std::span<const T> v, std::span<const T> other) {
  if constexpr (requires { D::accepts_stored(v, other); }) {
    return D::accepts_stored(v, other);
  } else {
    return true;
  }
}

}  // namespace velkan
