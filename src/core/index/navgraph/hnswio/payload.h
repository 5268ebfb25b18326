// The payload of a data record: the element count, then the elements, little-endian at the
// element type's width. A vector without elements is its count alone.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "core/index/navgraph/dist/element_types.h"
#include "core/index/navgraph/hnsw/point.h"
#include "core/index/navgraph/hnswio/io_result.h"
#include "core/index/navgraph/hnswio/little_endian.h"

namespace velkan {

template <class T>
std::size_t payload_size(const Point<T>& data) {
  if constexpr (std::is_same_v<T, NoData>) {
    return sizeof(std::uint64_t);
  } else {
    return sizeof(std::uint64_t) + data.size() * sizeof(T);
  }
}

// Writes the payload_size(data) bytes of the payload at out.
template <class T>
void encode_payload_at(const Point<T>& data, std::byte* out) {
  store_le(out, static_cast<std::uint64_t>(data.size()));
  if constexpr (!std::is_same_v<T, NoData>) {
    std::byte* at = out + sizeof(std::uint64_t);
    if constexpr (std::endian::native == std::endian::little) {
      if (data.size() != 0) std::memcpy(at, data.values().data(), data.size() * sizeof(T));
    } else {
      for (const T v : data.values()) {
        store_le(at, v);
        at += sizeof(T);
      }
    }
  }
}

template <class T>
void encode_payload(const Point<T>& data, std::vector<std::byte>& out) {
  out.resize(payload_size(data));
  encode_payload_at(data, out.data());
}

// The bytes of the payload's elements, count of them. Bytes after the last element are
// ignored; a payload too short for its count is refused.
template <class T>
requires(!std::is_same_v<T, NoData>) IoResult<std::span<const std::byte>> payload_elements(
    std::span<const std::byte> payload) {
  if (payload.size() < sizeof(std::uint64_t)) return io_error("payload shorter than its count");
  const auto count = load_le<std::uint64_t>(payload.data());
  const std::span<const std::byte> body = payload.subspan(sizeof(std::uint64_t));
  if (count > body.size() / sizeof(T)) return io_error("payload shorter than its elements");
  return body.first(static_cast<std::size_t>(count) * sizeof(T));
}

// Decodes elements (whole elements' bytes, as payload_elements gives them) into out.
template <class T>
requires(!std::is_same_v<T, NoData>) void decode_elements(std::span<const std::byte> elements,
                                                          std::span<T> out) {
  if constexpr (std::endian::native == std::endian::little) {
    if (!elements.empty()) std::memcpy(out.data(), elements.data(), elements.size());
  } else {
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = load_le<T>(elements.data() + i * sizeof(T));
  }
}

}  // namespace velkan
