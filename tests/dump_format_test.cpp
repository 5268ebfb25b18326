/*
 * Pins the dump layout byte for byte. Each test dumps a small index into a temporary folder with
 * dump_bytes, then compares the graph and data files with bytes built field by field through
 * ByteBuilder, or with sizes summed from record lengths. The graph file is a header, a layer-count
 * byte, one record per layer holding its points, and an entry record; the data file is a dimension
 * record followed by one record per point.
 */
#include <gtest/gtest.h>

#include "core/index/navgraph/api/file_dump.h"
#include "core/index/navgraph/dist/dist_l2.h"
#include "dump_fixture.h"

namespace velkan {
namespace {

using testing::ByteBuilder;
using testing::Bytes;
using testing::TempDir;

constexpr std::string_view kL2 = "velkan::core::index::navgraph::dist::DistL2";

TEST(DumpFormat, OnePointIndexByteForByte) {
  TempDir dir;
  // The 16, 16 and 200 reappear in the header below as connections, layers and ef.
  Hnsw<float, DistL2> index(16, 10, 16, 200, DistL2{});
  index.point_indexation.force_level_for_testing(3);
  const std::vector<float> v{1.0f, 2.0f, 3.0f};
  index.insert(v, 42);
  const auto files = testing::dump_bytes(index, dir);

  ByteBuilder g;
  g.put(MAGICDESCR).put<std::uint8_t>(1).put<std::uint8_t>(16).put<std::uint8_t>(16);
  g.put<std::uint64_t>(200).put<std::uint64_t>(1).put<std::uint64_t>(3).text(kL2).text("f32");
  // The header is 47 fixed bytes plus both names: 47 + 43 + 3 = 93.
  ASSERT_EQ(g.bytes.size(), 93u);
  g.put<std::uint8_t>(16);
  for (std::uint8_t l = 0; l < 16; ++l) {
    // Each layer record is a magic and a point count; only layer 3, where the point was forced,
    // holds one.
    g.put(MAGICLAYER).put<std::uint64_t>(l == 3 ? 1 : 0);
    if (l != 3) continue;
    g.put(MAGICPOINT).put<std::uint64_t>(42).put<std::uint8_t>(3).put<std::int32_t>(0);
    for (int i = 0; i < 16; ++i) g.put<std::uint64_t>(0);
  }
  g.put<std::uint64_t>(42).put<std::uint8_t>(3).put<std::int32_t>(0);
  // 93, plus 1 count byte, plus 16 × 12 for the layer records, plus 145 for the point, plus 13 for
  // the entry, gives 444.
  EXPECT_EQ(g.bytes.size(), 444u);
  EXPECT_EQ(files.graph, g.bytes);

  ByteBuilder d;
  d.put(MAGICDATAP).put<std::uint64_t>(3);
  // Payload length 20 is the 8-byte count plus three 4-byte floats, so the record is 28 + 12 = 40
  // bytes and the file 12 + 40 = 52.
  d.put(MAGICDATAP).put<std::uint64_t>(42).put<std::uint64_t>(20).put<std::uint64_t>(3);
  d.put(1.0f).put(2.0f).put(3.0f);
  EXPECT_EQ(d.bytes.size(), 52u);
  EXPECT_EQ(files.data, d.bytes);
  // The magics read back as little-endian numbers.
  EXPECT_EQ(load_le<std::uint32_t>(files.graph.data()), 0x002A677Fu);
  EXPECT_EQ(load_le<std::uint32_t>(files.data.data()), 0xA67F0000u);
}

TEST(DumpFormat, EmptyVectorHasPayloadOfCountAlone) {
  TempDir dir;
  Hnsw<std::uint16_t, DistL2> index(16, 10, 16, 20, DistL2{});
  index.insert({}, 5);
  const auto files = testing::dump_bytes(index, dir);
  ByteBuilder d;
  d.put(MAGICDATAP).put<std::uint64_t>(0);
  d.put(MAGICDATAP).put<std::uint64_t>(5).put<std::uint64_t>(8).put<std::uint64_t>(0);
  EXPECT_EQ(files.data, d.bytes);
}

TEST(DumpFormat, RecordSizesAndStableBytes) {
  TempDir dir;
  auto index = testing::build_index<float, DistL2>(300, 5, 6);
  const auto first = testing::dump_bytes(*index, dir, "a");
  const auto second = testing::dump_bytes(*index, dir, "b");
  EXPECT_EQ(first.graph, second.graph);
  EXPECT_EQ(first.data, second.data);

  // 47 + D + N + 1, 12 per layer, 145 + 17 E per point, 13 for the entry record.
  std::size_t entries = 0;
  std::size_t points = 0;
  for (const auto& layer : index->point_indexation.points_by_layer) {
    for (const auto& p : layer) {
      ++points;
      for (std::size_t l = 0; l < NB_MAX_LAYER; ++l) entries += p->neighbours(l).size();
    }
  }
  // This ensures the index really has links, so the 17-per-entry term is exercised.
  EXPECT_GT(entries, points);
  EXPECT_EQ(first.graph.size(),
            47 + kL2.size() + 3 + 1 + 16 * 12 + 145 * points + 17 * entries + 13);
  EXPECT_EQ(first.data.size(), 12 + points * (20 + 8 + 5 * 4));
}

TEST(DumpFormat, DimensionIsTheEntryPointsLength) {
  TempDir dir;
  Hnsw<std::uint8_t, DistL2> index(16, 10, 16, 20, DistL2{});
  index.point_indexation.force_level_for_testing(2);
  index.insert(std::vector<std::uint8_t>{1, 2, 3, 4}, 1);
  index.point_indexation.force_level_for_testing(0);
  index.insert(std::vector<std::uint8_t>{1, 2}, 2);
  const auto files = testing::dump_bytes(index, dir);
  // Offset 23 is the magic's 4 bytes, three one-byte fields, ef and nb_point. The 4 found there is
  // the level-2 first point's length, not the later two-element point's.
  EXPECT_EQ(load_le<std::uint64_t>(files.graph.data() + 23), 4u);
  EXPECT_EQ(load_le<std::uint64_t>(files.data.data() + 4), 4u);
}

}  // namespace
}  // namespace velkan
