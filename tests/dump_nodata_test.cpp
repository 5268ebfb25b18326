/*
 * Checks the reloader that takes a dump's graph without its vectors, with NoData elements and the
 * NoDist distance. It accepts dumps of any element type and distance name, keeps their links, and
 * dumps them again to files with dimension 0 that only it reloads. A fixture dumps a small u8 L2
 * index so that tests can edit its header or payload bytes before reloading them from memory. The
 * last test shows that such an index takes insertions only until a distance must be evaluated.
 */
#include <gtest/gtest.h>

#include "core/index/navgraph/api/file_dump.h"
#include "core/index/navgraph/dist/dist_hellinger.h"
#include "core/index/navgraph/dist/dist_jaccard.h"
#include "core/index/navgraph/dist/dist_l2.h"
#include "core/index/navgraph/dist/no_dist.h"
#include "dump_fixture.h"
#include "velkan/velkan.h"

namespace velkan {
namespace {

using testing::Bytes;
using testing::DumpFiles;
using testing::LogCapture;
using testing::read_file;
using testing::records;
using testing::TempDir;

using Bare = Hnsw<NoData, NoDist>;

// Behaves as DistL2, but its dumps name a CFFI distance over u16 for which no typed reloader
// exists.
struct CffiNamed : DistL2 {
  static constexpr std::string_view type_name =
      "velkan::core::index::navgraph::dist::DistCFFI<u16>";
};

// Passes the base name as length and pointer, the form the exported C reloaders take; the handle
// returned is released with testing::release.
void* load_bare(const std::string& base) {
  return load_hnswdump_NoData_DistNoDist(base.size(), base.data());
}

TEST(NoData, GraphOfAnyDumpWithoutItsVectors) {
  TempDir dir;
  auto original = testing::build_index<float, DistL2>(80, 5, 6);
  testing::dump_bytes(*original, dir, "l2");
  void* handle = load_bare(dir / "l2");
  ASSERT_NE(handle, nullptr);
  auto& bare = testing::index_of<NoData, NoDist>(handle);
  testing::expect_same_graph(*original, bare, true);
  // The bare index keeps no vectors, so its data dimension is 0 although the dump's vectors had 5
  // elements.
  EXPECT_EQ(bare.point_indexation.get_data_dimension(), 0u);
  EXPECT_TRUE(bare.extend_candidates);
  // The max_nb_connection value given at build time survives the bare reload.
  EXPECT_EQ(bare.max_nb_connection, 6u);

  // Dumped again: NoDist and NoData names, dimension 0, 28 bytes per point.
  const std::string base = dir / "bare";
  EXPECT_EQ(file_dump_f32(handle, base.size(), base.data()), 1);
  const Bytes graph = read_file(base + ".hnsw.graph");
  const Bytes data = read_file(base + ".hnsw.data");
  MemoryReader in(graph);
  auto d = load_description(in);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->dist_name, "velkan::core::index::navgraph::dist::NoDist");
  EXPECT_EQ(d->t_name, "velkan::core::index::navgraph::hnsw::NoData");
  EXPECT_EQ(d->dimension, 0u);
  // The data file is 12 header bytes (magic, then the u64 dimension at offset 4) plus 28 bytes per
  // point: 4 of magic, 8 of origin id, 8 of payload length and an 8-byte element count with no
  // elements, so 12 + 28 * 80 = 2252.
  EXPECT_EQ(data.size(), 12u + 28u * 80);
  EXPECT_EQ(load_le<std::uint64_t>(data.data() + 4), 0u);
  // The first record's payload length sits at 12 + 4 + 8 = 24 and covers only the 8-byte element
  // count, which is 0 at offset 32.
  EXPECT_EQ(load_le<std::uint64_t>(data.data() + 12 + 12), 8u);
  EXPECT_EQ(load_le<std::uint64_t>(data.data() + 12 + 20), 0u);

  // Reloadable again here, by no typed reloader.
  void* again = load_bare(base);
  ASSERT_NE(again, nullptr);
  testing::expect_same_graph(bare, testing::index_of<NoData, NoDist>(again), true);
  ::testing::internal::CaptureStdout();
  // The f32 DistL2 reloader refuses the NoData and NoDist names; its printed output is captured
  // and dropped.
  EXPECT_EQ(load_hnswdump_f32_DistL2(base.size(), base.data()), nullptr);
  ::testing::internal::GetCapturedStdout();
  testing::release(again);
  testing::release(handle);
}

TEST(NoData, DumpsWithoutTypedReloaderAreAccepted) {
  TempDir dir;
  // Dumps from a u16 CFFI-named distance, Hellinger and u16 Jaccard, none with a typed reloader
  // here; the bare reloader keeps all 20 points of each.
  auto cffi = testing::build_index<std::uint16_t, CffiNamed>(20, 4);
  testing::dump_bytes(*cffi, dir, "cffi");
  auto hellinger = testing::build_index<float, DistHellinger>(20, 4);
  testing::dump_bytes(*hellinger, dir, "hel");
  auto jaccard = testing::build_index<std::uint16_t, DistJaccard>(20, 4);
  testing::dump_bytes(*jaccard, dir, "jac");
  for (const char* name : {"cffi", "hel", "jac"}) {
    void* handle = load_bare(dir / name);
    ASSERT_NE(handle, nullptr) << name;
    auto& bare = testing::index_of<NoData, NoDist>(handle);
    EXPECT_EQ(bare.point_indexation.get_nb_point(), 20u);
    testing::release(handle);
  }
}

class NoDataFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ten u8 points of dimension 3, dumped once per test; each test copies files_ before editing
    // it.
    index_ = testing::build_index<std::uint8_t, DistL2>(10, 3);
    files_ = testing::dump_bytes(*index_, dir_);
  }
  TempDir dir_;
  std::unique_ptr<Hnsw<std::uint8_t, DistL2>> index_;
  DumpFiles files_;
};

TEST_F(NoDataFiles, AnyNamesAndAnyPayloadContent) {
  // The bare reloader checks neither the element name nor the distance name, empty ones included,
  // so all 12 combinations reload.
  for (const char* t : {"u8", "velkan::core::index::navgraph::hnsw::NoData", "anything", ""}) {
    for (const char* dist : {"", "x::y", "DistL2"}) {
      const DumpFiles edited{testing::edit_header(files_.graph,
                                                  [&](Description& d) {
                                                    d.t_name = t;
                                                    d.dist_name = dist;
                                                  }),
                             files_.data};
      EXPECT_TRUE((testing::reload_bytes<NoData, NoDist>(edited).has_value())) << t << dist;
    }
  }
  // The first payload shrunk to 3 bytes of anything: still accepted.
  DumpFiles odd = files_;
  // Offset of the first record's payload length: the 12-byte data header, 4 bytes of magic and 8
  // of origin id.
  const std::size_t p_at = 12 + 12;
  const auto p = load_le<std::uint64_t>(odd.data.data() + p_at);
  store_le<std::uint64_t>(odd.data.data() + p_at, 3);
  // Removes the payload's tail so that the record stays consistent with its new length of 3; the
  // bytes from p_at + 11 up to p_at + 8 + p go.
  odd.data.erase(odd.data.begin() + static_cast<long>(p_at + 8 + 3),
                 odd.data.begin() + static_cast<long>(p_at + 8 + p));
  auto r = testing::reload_bytes<NoData, NoDist>(odd);
  ASSERT_TRUE(r.has_value());
  testing::expect_same_graph(*index_, **r, true);
  // Only the bare reloader ignores payload content; the typed reloader refuses the same bytes.
  EXPECT_FALSE((testing::reload_bytes<std::uint8_t, DistL2>(odd).has_value()));
}

TEST_F(NoDataFiles, CutPayloadAndOtherDimensionAreRefused) {
  LogCapture capture("error");
  // One byte short of the last record: the failing point is reported in exactly one error record.
  const DumpFiles cut{files_.graph, Bytes(files_.data.begin(), files_.data.end() - 1)};
  EXPECT_FALSE((testing::reload_bytes<NoData, NoDist>(cut).has_value()));
  const auto recs = records(capture);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(recs[0].starts_with("ERROR hnswio|in load_point_indexation, loading of point "));

  DumpFiles dim = files_;
  // The data header now says dimension 0 while the graph header keeps 3; the mismatch is refused
  // even by the reloader whose index has dimension 0.
  store_le<std::uint64_t>(dim.data.data() + 4, 0);
  EXPECT_FALSE((testing::reload_bytes<NoData, NoDist>(dim).has_value()));

  const std::string base = dir_ / "none";
  LogCapture warn("warn");
  ::testing::internal::CaptureStdout();
  // A missing graph file is reported on standard output and then as one warning record, and no
  // handle is returned.
  EXPECT_EQ(load_bare(base), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "make_readers : could not open file \"" + base + ".hnsw.graph\"\n");
  EXPECT_EQ(records(warn),
            std::vector<std::string>{"WARN libext|an error occured, could not reload data from \"" +
                                     base + "\""});
}

TEST(NoDist, RefusesOnceThereIsAnEntryPoint) {
  // An empty index answers a search without any distance call, so NoDist suffices.
  Bare empty(16, 10, 16, 20, NoDist{});
  EXPECT_TRUE(empty.search({}, 3, 10).empty());
  HnswApi<NoData, NoDist> api(std::make_unique<Bare>(16, 10, 16, 20, NoDist{}));
  // The first point only becomes the entry point, which needs no distance; its data is the vector
  // of four NoData values.
  api.insert_data(std::vector<NoData>(4), 1);
  EXPECT_EQ(api.index().point_indexation.entry_point()->size(), 4u);

  LogCapture capture("error");
  try {
    // The second insertion has an entry point to compare with, so NoDist's evaluation logs one
    // error record and raises InvariantFailure.
    api.insert_data({}, 2);
    FAIL() << "inserted without a distance";
  } catch (const InvariantFailure& e) {
    EXPECT_STREQ(e.what(), "cannot call distance with NoDist");
  }
  // The point was made and counted before the distance was asked for.
  EXPECT_EQ(api.index().point_indexation.get_nb_point(), 2u);
  EXPECT_EQ(records(capture),
            std::vector<std::string>{"ERROR dist|panic error : cannot call eval on NoDist"});
  EXPECT_THROW(api.search_neighbours({}, 1, 10), InvariantFailure);
}

}  // namespace
}  // namespace velkan
