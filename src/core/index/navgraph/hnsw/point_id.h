// A point's place in the graph: its layer and its rank within that layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include <fmt/format.h>

namespace velkan {

// Ranks are dense from 0 within a layer; a negative rank marks a point that no search
// may start from.
struct PointId {
  std::uint8_t layer = 0;
  std::int32_t rank = 0;

  friend bool operator==(PointId, PointId) = default;
};

struct PointIdHash {
  std::size_t operator()(PointId id) const noexcept {
    std::uint64_t key = (std::uint64_t{id.layer} << 32) | static_cast<std::uint32_t>(id.rank);
    return std::hash<std::uint64_t>{}(key * 0x9E3779B97F4A7C15ULL);
  }
};

}  // namespace velkan

template <>
struct fmt::formatter<velkan::PointId> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(velkan::PointId id, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "PointId({}, {})", id.layer, id.rank);
  }
};
