// Constants of the two dump files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velkan {

inline constexpr std::uint32_t MAGICDESCR = 0x002A677F;
// An older header layout, never written and always refused.
inline constexpr std::uint32_t MAGICDESCR_OLD = 0x001A677F;
inline constexpr std::uint32_t MAGICLAYER = 0x000A676F;
inline constexpr std::uint32_t MAGICPOINT = 0x000A678F;
inline constexpr std::uint32_t MAGICDATAP = 0xA67F0000;

inline constexpr std::string_view kGraphSuffix = ".hnsw.graph";
inline constexpr std::string_view kDataSuffix = ".hnsw.data";

// Longest distance or element type name a header may hold.
inline constexpr std::uint64_t kMaxNameLength = 256;

// Bytes of one neighbour entry: data id, layer, rank, distance.
inline constexpr std::size_t kNeighbourEntrySize = 17;
// Point record before its lists: magic, origin id, layer, rank.
inline constexpr std::size_t kPointHeadSize = 17;
// Data record before its payload: magic, origin id, payload length.
inline constexpr std::size_t kDataHeadSize = 20;
// Entry record: origin id, layer, rank.
inline constexpr std::size_t kEntryRecordSize = 13;

}  // namespace velkan
