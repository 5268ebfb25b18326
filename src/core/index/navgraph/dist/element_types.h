// Element types of index vectors and the names that dumps store for them.
#pragma once

#include <cstdint>
#include <string_view>

namespace velkan {

// The element type of an index without vectors: a vector of it is only a length.
struct NoData {};

template <class T>
struct ElementName;
template <>
struct ElementName<float> {
  static constexpr std::string_view value = "f32";
};
template <>
struct ElementName<std::int32_t> {
  static constexpr std::string_view value = "i32";
};
template <>
struct ElementName<std::uint16_t> {
  static constexpr std::string_view value = "u16";
};
template <>
struct ElementName<std::uint32_t> {
  static constexpr std::string_view value = "u32";
};
template <>
struct ElementName<std::uint8_t> {
  static constexpr std::string_view value = "u8";
};
template <>
struct ElementName<NoData> {
  static constexpr std::string_view value = "velkan::core::index::navgraph::hnsw::NoData";
};

template <class T>
inline constexpr std::string_view element_name_v = ElementName<T>::value;

}  // namespace velkan
