// Damaged, cut and hostile dump files: every one is refused (or, where the format allows
// it, accepted) without stopping the process or reserving memory out of proportion.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>

#include "../fuzz/use_reloaded.h"
#include "core/index/navgraph/api/file_dump.h"
#include "core/index/navgraph/dist/dist_hamming.h"
#include "core/index/navgraph/dist/dist_l2.h"
#include "dump_fixture.h"
#include "velkan/velkan.h"

namespace velkan {
namespace {

using testing::ByteBuilder;
using testing::Bytes;
using testing::DumpFiles;
using testing::LogCapture;
using testing::records;
using testing::TempDir;

using Index = Hnsw<float, DistL2>;

IoResult<std::unique_ptr<Index>> reload(const DumpFiles& files) {
  return testing::reload_bytes<float, DistL2>(files);
}

// A small dump with real links, and the offsets of its first records.
class Damaged : public ::testing::Test {
 protected:
  void SetUp() override {
    index_ = testing::build_index<float, DistL2>(14, 3, 4);
    files_ = testing::dump_bytes(*index_, dir_);
    h_ = testing::header_length(files_.graph);
    ASSERT_GT(index_->point_indexation.points_by_layer[0].size(), 2u);
    ASSERT_GT(load_le<std::uint64_t>(files_.graph.data() + first_list()), 0u);
  }
  std::size_t layer0() const { return h_ + 1; }
  std::size_t first_point() const { return h_ + 13; }
  std::size_t first_list() const { return first_point() + 17; }
  std::size_t first_entry() const { return first_list() + 8; }
  std::size_t entry_record() const { return files_.graph.size() - 13; }
  std::uint64_t layer0_size() const { return index_->point_indexation.points_by_layer[0].size(); }

  template <class U>
  DumpFiles with_graph(std::size_t at, U value) const {
    DumpFiles f = files_;
    store_le(f.graph.data() + at, value);
    return f;
  }
  // The first neighbour entry of the first point renamed to (layer, rank).
  DumpFiles with_first_link(std::uint8_t layer, std::int32_t rank) const {
    DumpFiles f = with_graph(first_entry() + 8, layer);
    store_le(f.graph.data() + first_entry() + 9, rank);
    return f;
  }
  template <class U>
  DumpFiles with_data(std::size_t at, U value) const {
    DumpFiles f = files_;
    store_le(f.data.data() + at, value);
    return f;
  }

  TempDir dir_;
  std::unique_ptr<Index> index_;
  DumpFiles files_;
  std::size_t h_ = 0;
};

TEST_F(Damaged, CutAtEveryByteIsRefused) {
  ASSERT_TRUE(reload(files_).has_value());
  for (std::size_t n = 0; n < files_.graph.size(); ++n) {
    const DumpFiles cut{Bytes(files_.graph.begin(), files_.graph.begin() + static_cast<long>(n)),
                        files_.data};
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(reload(cut).has_value()) << "graph cut at " << n;
    ::testing::internal::GetCapturedStdout();
  }
  for (std::size_t n = 0; n < files_.data.size(); ++n) {
    const DumpFiles cut{files_.graph,
                        Bytes(files_.data.begin(), files_.data.begin() + static_cast<long>(n))};
    EXPECT_FALSE(reload(cut).has_value()) << "data cut at " << n;
  }
}

TEST_F(Damaged, CutFilesThroughTheExport) {
  const std::string base = dir_ / "cut";
  for (std::size_t n = 0; n < files_.graph.size(); n += 5) {
    testing::write_dump(
        base,
        {Bytes(files_.graph.begin(), files_.graph.begin() + static_cast<long>(n)), files_.data});
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(load_hnswdump_f32_DistL2(base.size(), base.data()), nullptr) << n;
    ::testing::internal::GetCapturedStdout();
  }
  for (std::size_t n = 0; n < files_.data.size(); n += 3) {
    testing::write_dump(base, {files_.graph, Bytes(files_.data.begin(),
                                                   files_.data.begin() + static_cast<long>(n))});
    EXPECT_EQ(load_hnswdump_f32_DistL2(base.size(), base.data()), nullptr) << n;
    EXPECT_EQ(load_hnswdump_NoData_DistNoDist(base.size(), base.data()), nullptr) << n;
  }
}

TEST_F(Damaged, CutInsideAPointLogsItsPosition) {
  LogCapture capture("error");
  // Past the first entry, so that the file is long enough for the list's count.
  const std::size_t at = first_entry() + kNeighbourEntrySize + 3;
  const DumpFiles cut{Bytes(files_.graph.begin(), files_.graph.begin() + static_cast<long>(at)),
                      files_.data};
  EXPECT_FALSE(reload(cut).has_value());
  EXPECT_EQ(
      records(capture),
      std::vector<std::string>{"ERROR hnswio|in load_point_indexation, loading of point 0 failed"});
  capture.clear();
  const DumpFiles no_entry{Bytes(files_.graph.begin(), files_.graph.end() - 5), files_.data};
  EXPECT_FALSE(reload(no_entry).has_value());
  EXPECT_TRUE(records(capture).empty());
}

// Counts that their whole file could never hold, and a layer larger than ranks can number,
// are refused as such: no point error record, and nothing names the count.
TEST_F(Damaged, CountsTooLargeForTheFilesAreRefusedWithoutRecords) {
  constexpr std::uint64_t kHuge = std::uint64_t{1} << 62;
  const DumpFiles cases[] = {with_graph(layer0() + 4, kHuge), with_graph(first_list(), kHuge),
                             with_data<std::uint64_t>(12 + 12, kHuge)};
  for (const DumpFiles& c : cases) {
    LogCapture capture("debug");
    EXPECT_FALSE(reload(c).has_value());
    EXPECT_FALSE((testing::reload_bytes<NoData, NoDist>(c).has_value()));
    for (const std::string& r : records(capture)) {
      EXPECT_FALSE(r.starts_with("ERROR")) << r;
      EXPECT_EQ(r.find(std::to_string(kHuge)), std::string::npos) << r;
    }
  }
}

TEST_F(Damaged, RefusedRecords) {
  struct Case {
    const char* what;
    DumpFiles files;
    std::string error;  // empty: any error
  };
  const std::size_t data0 = 12;
  const std::uint64_t n0 = layer0_size();
  const Case cases[] = {
      {"layer count 17", with_graph<std::uint8_t>(h_, 17), "inconsistent number of layErrers"},
      {"layer count 0", with_graph<std::uint8_t>(h_, 0), ""},
      {"layer magic", with_graph<std::uint32_t>(layer0(), 0x000A6770),
       "bad magic at layer beginning"},
      {"huge point count", with_graph<std::uint64_t>(layer0() + 4, ~0ull), ""},
      {"point count past the files", with_graph<std::uint64_t>(layer0() + 4, 1u << 20), ""},
      {"point magic", with_graph<std::uint32_t>(first_point(), 1), "bad magic at point beginning"},
      {"point in another layer", with_graph<std::uint8_t>(first_point() + 12, 1), ""},
      {"rank out of place", with_graph<std::int32_t>(first_point() + 13, 1), ""},
      {"negative rank", with_graph<std::int32_t>(first_point() + 13, -1), ""},
      {"huge neighbour count", with_graph<std::uint64_t>(first_list(), ~0ull >> 1), ""},
      {"neighbour rank past its layer", with_first_link(0, static_cast<std::int32_t>(n0)), ""},
      {"negative neighbour rank", with_first_link(0, -3), ""},
      {"neighbour layer 16", with_graph<std::uint8_t>(first_entry() + 8, 16), ""},
      {"neighbour layer 200", with_graph<std::uint8_t>(first_entry() + 8, 200), ""},
      {"entry rank past its layer", with_graph<std::int32_t>(entry_record() + 9, 1 << 30), ""},
      {"entry layer 20", with_graph<std::uint8_t>(entry_record() + 8, 20), ""},
      {"data record magic", with_data<std::uint32_t>(data0, 0),
       fmt::format("magic not equal to MAGICDATAP in load_point, point_id : {} ",
                   index_->point_indexation.points_by_layer[0][0]->origin_id)},
      {"data origin", with_data<std::uint64_t>(data0 + 4, 3),
       "origin_id incoherent between graph and data"},
      {"huge payload length", with_data<std::uint64_t>(data0 + 12, ~0ull), ""},
      {"payload shorter than its count", with_data<std::uint64_t>(data0 + 12, 4), ""},
      {"count past the payload", with_data<std::uint64_t>(data0 + 20, 4), ""},
      {"huge element count", with_data<std::uint64_t>(data0 + 20, ~0ull / 2), ""},
      {"dump mode 0",
       {testing::edit_header(files_.graph, [](Description& d) { d.dumpmode = 0; }), files_.data},
       ""},
      {"17 lists per point",
       {testing::edit_header(files_.graph, [](Description& d) { d.nb_layer = 17; }), files_.data},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = reload(c.files);
    ASSERT_FALSE(result.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST_F(Damaged, RankAndPlacementRecords) {
  LogCapture capture("debug");
  EXPECT_FALSE(reload(with_graph<std::uint32_t>(first_point(), 0xABC)).has_value());
  const auto recs = records(capture);
  EXPECT_NE(std::find(recs.begin(), recs.end(), "DEBUG hnswio|got instead of MAGICPOINT abc"),
            recs.end());
  EXPECT_EQ(recs.back(), "ERROR hnswio|in load_point_indexation, loading of point 0 failed");

  capture.clear();
  EXPECT_FALSE(reload(with_graph<std::int32_t>(first_point() + 13, 4)).has_value());
  const auto rank = records(capture);
  ASSERT_GE(rank.size(), 2u);
  const std::uint64_t origin = index_->point_indexation.points_by_layer[0][0]->origin_id;
  EXPECT_EQ(rank[rank.size() - 2],
            fmt::format("DEBUG hnswio|\n\n origin= {},  p_id = PointId(0, 4)", origin));
  EXPECT_EQ(rank.back(), "DEBUG hnswio|storing at l 0, r 0");
}

TEST_F(Damaged, AcceptedOddities) {
  // The layer's last point as a neighbour.
  const auto last = static_cast<std::int32_t>(layer0_size() - 1);
  EXPECT_TRUE(reload(with_first_link(0, last)).has_value());
  // The entry record's own id is only shown.
  {
    LogCapture capture("info");
    auto r = reload(with_graph<std::uint64_t>(entry_record(), 987654));
    ASSERT_TRUE(r.has_value());
    const auto recs = records(capture);
    const auto* ep = index_->point_indexation.entry_point();
    EXPECT_NE(std::find(recs.begin(), recs.end(),
                        fmt::format("INFO hnswio|found entry point, origin_id 987654 , layer {}, "
                                    "rank in layer {} ",
                                    ep->p_id.layer, ep->p_id.rank)),
              recs.end());
    EXPECT_EQ(recs.back(), fmt::format("INFO hnswio| loaded entry point, origin_id {} p_id {}",
                                       ep->origin_id, ep->p_id));
  }
  // Bytes after the last element of a payload are skipped with it.
  {
    DumpFiles padded = files_;
    const std::size_t p_at = 12 + 12;
    const auto p = load_le<std::uint64_t>(padded.data.data() + p_at);
    store_le<std::uint64_t>(padded.data.data() + p_at, p + 4);
    padded.data.insert(padded.data.begin() + static_cast<long>(p_at + 8 + p), 4, std::byte{0x5A});
    auto r = reload(padded);
    ASSERT_TRUE(r.has_value());
    testing::expect_same_graph(*index_, **r);
  }
  // max_nb_connection 0 is taken unchanged.
  {
    auto r =
        reload({testing::edit_header(files_.graph, [](Description& d) { d.max_nb_connection = 0; }),
                files_.data});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)->max_nb_connection, 0u);
    EXPECT_EQ((*r)->point_indexation.max_nb_connection, 0u);
  }
  // Trailing bytes after either file's last record are not read.
  {
    DumpFiles longer = files_;
    longer.graph.push_back(std::byte{1});
    longer.data.push_back(std::byte{2});
    EXPECT_TRUE(reload(longer).has_value());
  }
}

// A handmade dump: two points on layer 0 and one on layer 1, with `lists` lists each.
DumpFiles hand_dump(std::uint8_t lists, float first_dist, float second_dist,
                    std::uint8_t layer_records = 16) {
  Description d;
  d.dumpmode = 1;
  d.max_nb_connection = 4;
  d.nb_layer = lists;
  d.ef = 10;
  d.nb_point = 3;
  d.dimension = 1;
  d.dist_name = "DistL2";
  d.t_name = "f32";
  ByteBuilder g;
  g.bytes = testing::header_bytes(d);
  g.put(layer_records);
  ByteBuilder data;
  data.put(MAGICDATAP).put<std::uint64_t>(1);
  auto point = [&](std::uint64_t id, std::uint8_t layer, std::int32_t rank, auto add_lists) {
    g.put(MAGICPOINT).put(id).put(layer).put(rank);
    add_lists();
    data.put(MAGICDATAP)
        .put(id)
        .put<std::uint64_t>(12)
        .put<std::uint64_t>(1)
        .put(static_cast<float>(id));
  };
  auto empty = [&](int n) {
    for (int i = 0; i < n; ++i) g.put<std::uint64_t>(0);
  };
  for (std::uint8_t l = 0; l < layer_records; ++l) {
    g.put(MAGICLAYER).put<std::uint64_t>(l == 0 ? 2 : l == 1 ? 1 : 0);
    if (l == 0) {
      point(10, 0, 0, [&] {
        // Not in ascending order: the reload sorts it.
        g.put<std::uint64_t>(2);
        g.put<std::uint64_t>(11).put<std::uint8_t>(0).put<std::int32_t>(1).put(first_dist);
        g.put<std::uint64_t>(12).put<std::uint8_t>(1).put<std::int32_t>(0).put(second_dist);
        empty(lists - 1);
      });
      point(11, 0, 1, [&] { empty(lists); });
    } else if (l == 1) {
      point(12, 1, 0, [&] { empty(lists); });
    }
  }
  g.put<std::uint64_t>(12).put<std::uint8_t>(1).put<std::int32_t>(0);
  return {g.bytes, data.bytes};
}

TEST(HandDump, ListsComeBackSortedAndPadded) {
  auto r = testing::reload_bytes<float, DistL2>(hand_dump(15, 3.0f, 1.0f));
  ASSERT_TRUE(r.has_value()) << r.error();
  const auto& store = (*r)->point_indexation;
  const auto lists = store.get_neighborhood_id(*store.points_by_layer[0][0]);
  ASSERT_EQ(lists.size(), 16u);
  ASSERT_EQ(lists[0].size(), 2u);
  EXPECT_EQ(lists[0][0].data_id, 12u);
  EXPECT_EQ(lists[0][0].distance, 1.0f);
  EXPECT_EQ(lists[0][1].data_id, 11u);
  EXPECT_TRUE(lists[15].empty());
  EXPECT_EQ((*r)->point_indexation.entry_point()->origin_id, 12u);
  EXPECT_EQ((*r)->point_indexation.get_nb_point(), 3u);
  EXPECT_EQ((*r)->nb_layer, 15u);
}

TEST(HandDump, FewerLayerRecordsStillTakeInsertions) {
  auto r = testing::reload_bytes<float, DistL2>(hand_dump(16, 1.0f, 2.0f, 2));
  ASSERT_TRUE(r.has_value()) << r.error();
  auto& index = **r;
  EXPECT_EQ(index.point_indexation.points_by_layer.size(), 16u);
  // Levels up to 15 can be drawn: each has its list.
  index.point_indexation.force_level_for_testing(15);
  index.insert(std::vector<float>{5.0f}, 99);
  EXPECT_EQ(index.point_indexation.entry_point()->origin_id, 99u);
  EXPECT_EQ(index.search(std::vector<float>{10.0f}, 1, 10).size(), 1u);
}

TEST(HandDump, NanDistancesAreKeptAndSortedLast) {
  auto r = testing::reload_bytes<float, DistL2>(
      hand_dump(16, std::numeric_limits<float>::quiet_NaN(), 2.0f));
  ASSERT_TRUE(r.has_value());
  const auto& list = (*r)->point_indexation.points_by_layer[0][0]->neighbours(0);
  EXPECT_EQ(list[0].dist_to_ref, 2.0f);
  EXPECT_TRUE(std::isnan(list[1].dist_to_ref));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELKAN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELKAN_SANITIZED 1
#endif
#endif

// Address space beyond what the process maps now is capped at room bytes while it lives,
// so that a reservation out of proportion fails at once instead of being granted unused.
// Sanitizers map far more than any cap would allow, and other systems do not enforce it.
class AddressSpaceCap {
 public:
  explicit AddressSpaceCap(std::uint64_t room) {
#if defined(__linux__) && !defined(VELKAN_SANITIZED)
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    if (statm >> pages && ::getrlimit(RLIMIT_AS, &old_) == 0) {
      rlimit cap = old_;
      cap.rlim_cur = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + room;
      active_ = ::setrlimit(RLIMIT_AS, &cap) == 0;
    }
#else
    (void)room;
#endif
  }
  ~AddressSpaceCap() {
    if (active_) ::setrlimit(RLIMIT_AS, &old_);
  }
  AddressSpaceCap(const AddressSpaceCap&) = delete;
  AddressSpaceCap& operator=(const AddressSpaceCap&) = delete;

 private:
  rlimit old_{};
  bool active_ = false;
};

// Both files of 106 and 12 bytes, extended to 1 TB without content (sparse): the layer's
// point count is all the reloaders may go by, and they reserve nothing for what the files'
// apparent size would allow. A count beyond any rank is refused before anything is read.
TEST(SparseFiles, ReloadsReserveOnlyWhatArrives) {
  TempDir dir;
  const std::string base = dir / "sparse";
  Description d;
  d.dumpmode = 1;
  d.max_nb_connection = 16;
  d.nb_layer = 16;
  d.dist_name = DistL2::type_name;
  d.t_name = "f32";
  for (const std::uint64_t count : {~std::uint64_t{0}, kMaxLayerPoints}) {
    SCOPED_TRACE(count);
    ByteBuilder graph;
    graph.bytes = testing::header_bytes(d);
    graph.put<std::uint8_t>(1).put(MAGICLAYER).put(count);
    ASSERT_EQ(graph.bytes.size(), 106u);
    ByteBuilder data;
    data.put(MAGICDATAP).put<std::uint64_t>(0);
    testing::write_dump(base, {graph.bytes, data.bytes});
    std::error_code ec;
    for (const char* suffix : {".hnsw.graph", ".hnsw.data"}) {
      std::filesystem::resize_file(base + suffix, std::uint64_t{1} << 40, ec);
      if (ec) GTEST_SKIP() << "no sparse file of 1 TB here: " << ec.message();
    }
    AddressSpaceCap cap(std::uint64_t{1} << 31);
    EXPECT_EQ(load_hnswdump_f32_DistL2(base.size(), base.data()), nullptr);
    EXPECT_EQ(load_hnswdump_NoData_DistNoDist(base.size(), base.data()), nullptr);
  }
}

// Standard output captured and dropped while it lives, also when a failure unwinds through
// it, so that the failure's report is seen.
struct QuietStdout {
  QuietStdout() { ::testing::internal::CaptureStdout(); }
  ~QuietStdout() { ::testing::internal::GetCapturedStdout(); }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;
};

// Reloads 3000 randomly damaged copies of a dump with the pair's reloader and the one without
// vectors, and has every index either yields used as a caller may (searches, insertions, a
// dump that reloads), then released. Returns how many the pair's reloader accepted.
template <class T, class D>
int use_damaged_copies(const DumpFiles& files, unsigned seed) {
  std::mt19937 rng(seed);
  const TempDir memory(testing::memory_folder());
  const std::string again = memory / "again";
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    DumpFiles f = files;
    Bytes& target = (round % 3 == 0) ? f.data : f.graph;
    const int changes = 1 + static_cast<int>(rng() % 4);
    for (int c = 0; c < changes; ++c) {
      // Half of the values are those that most often make a count small or huge, or a
      // float NaN or infinite.
      constexpr std::uint8_t kEdges[] = {0x00, 0x01, 0x7F, 0x80, 0xFF};
      const auto value = rng() % 2 == 0 ? kEdges[rng() % std::size(kEdges)] : rng() & 0xFF;
      target[rng() % target.size()] = static_cast<std::byte>(value);
    }
    const QuietStdout quiet;
    if (auto typed = testing::reload_bytes<T, D>(f)) {
      ++accepted;
      EXPECT_TRUE(fuzz::use_reloaded(**typed, again)) << "round " << round;
    }
    if (auto without = testing::reload_bytes<NoData, NoDist>(f)) {
      EXPECT_TRUE(fuzz::use_reloaded(**without, again)) << "round " << round;
    }
  }
  return accepted;
}

// Also over a Hamming dump, whose vectors must keep one length: a damaged element count is
// refused at reload, not met at the first search.
TEST_F(Damaged, RandomByteChangesNeverStopTheProcess) {
  EXPECT_GT((use_damaged_copies<float, DistL2>(files_, 2024)), 0);
  TempDir dir;
  auto hamming = testing::build_index<std::uint8_t, DistHamming>(14, 6, 4);
  EXPECT_GT((use_damaged_copies<std::uint8_t, DistHamming>(testing::dump_bytes(*hamming, dir), 7)),
            0);
}

}  // namespace
}  // namespace velkan
