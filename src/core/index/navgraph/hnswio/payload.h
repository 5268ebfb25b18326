// The payload of a data record: the element count, then the elements, little-endian at the
// element type's width. A vector without elements is its count alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "core/index/navgraph/dist/element_types.h"
#include "core/index/navgraph/hnsw/point.h"
#include "core/index/navgraph/hnswio/io_result.h"
#include "core/index/navgraph/hnswio/little_endian.h"

namespace velkan {

template <class T>
void encode_payload(const Point<T>& data, std::vector<std::byte>& out) {
  const std::uint64_t count = data.size();
  if constexpr (std::is_same_v<T, NoData>) {
    out.resize(sizeof count);
    store_le(out.data(), count);
  } else {
    out.resize(sizeof count + data.size() * sizeof(T));
    store_le(out.data(), count);
    std::byte* at = out.data() + sizeof count;
    for (const T v : data.values()) {
      store_le(at, v);
      at += sizeof(T);
    }
  }
}

// Bytes after the last element are ignored; a payload too short for its count is refused.
template <class T>
requires(!std::is_same_v<T, NoData>) IoResult<std::vector<T>> decode_payload(
    std::span<const std::byte> payload) {
  if (payload.size() < sizeof(std::uint64_t)) return io_error("payload shorter than its count");
  const auto count = load_le<std::uint64_t>(payload.data());
  const std::span<const std::byte> body = payload.subspan(sizeof(std::uint64_t));
  if (count > body.size() / sizeof(T)) return io_error("payload shorter than its elements");
  std::vector<T> values(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = load_le<T>(body.data() + i * sizeof(T));
  return values;
}

}  // namespace velkan
