/*
 * Reloads dumps through the exported C reloaders and checks what they accept and what they refuse.
 * A typed suite runs one round trip over every element type and distance pair that has a reloader,
 * expecting the same graph, the same search answers, identical bytes when dumped again and later
 * insertions that widen their candidates. Other tests edit the data or graph bytes and check which
 * vectors a distance refuses, the order in which the checks run, and the exact log records and
 * printed lines of each refusal. The last tests cover how base names are decoded, that two reloads
 * share nothing, and that dumps taken during concurrent insertions are whole.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/index/navgraph/api/file_dump.h"
#include "core/index/navgraph/dist/dist_cosine.h"
#include "core/index/navgraph/dist/dist_dot.h"
#include "core/index/navgraph/dist/dist_hamming.h"
#include "core/index/navgraph/dist/dist_hellinger.h"
#include "core/index/navgraph/dist/dist_jaccard.h"
#include "core/index/navgraph/dist/dist_jeffreys.h"
#include "core/index/navgraph/dist/dist_jensen_shannon.h"
#include "core/index/navgraph/dist/dist_l1.h"
#include "core/index/navgraph/dist/dist_l2.h"
#include "core/index/navgraph/dist/dist_levenshtein.h"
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
using testing::write_file;

// Binds an element type, a distance and the C reloader built for them, so that one typed test
// serves every pair; load passes the base name as length and pointer.
template <class T, class D, auto Load>
struct Pair {
  using Elem = T;
  using Dist = D;
  static void* load(const std::string& base) { return Load(base.size(), base.data()); }
};

template <class P>
class TypedReload : public ::testing::Test {};

using Pairs =
    ::testing::Types<Pair<float, DistCosine, &load_hnswdump_f32_DistCosine>,
                     Pair<float, DistDot, &load_hnswdump_f32_DistDot>,
                     Pair<float, DistJeffreys, &load_hnswdump_f32_DistJeffreys>,
                     Pair<float, DistJensenShannon, &load_hnswdump_f32_DistJensenShannon>,
                     Pair<float, DistL1, &load_hnswdump_f32_DistL1>,
                     Pair<float, DistL2, &load_hnswdump_f32_DistL2>,
                     Pair<std::int32_t, DistHamming, &load_hnswdump_i32_DistHamming>,
                     Pair<std::int32_t, DistL1, &load_hnswdump_i32_DistL1>,
                     Pair<std::int32_t, DistL2, &load_hnswdump_i32_DistL2>,
                     Pair<std::uint16_t, DistHamming, &load_hnswdump_u16_DistHamming>,
                     Pair<std::uint16_t, DistL1, &load_hnswdump_u16_DistL1>,
                     Pair<std::uint16_t, DistL2, &load_hnswdump_u16_DistL2>,
                     Pair<std::uint16_t, DistLevenshtein, &load_hnswdump_u16_DistLevenshtein>,
                     Pair<std::uint32_t, DistHamming, &load_hnswdump_u32_DistHamming>,
                     Pair<std::uint32_t, DistJaccard, &load_hnswdump_u32_DistJaccard>,
                     Pair<std::uint32_t, DistL1, &load_hnswdump_u32_DistL1>,
                     Pair<std::uint32_t, DistL2, &load_hnswdump_u32_DistL2>,
                     Pair<std::uint8_t, DistHamming, &load_hnswdump_u8_DistHamming>,
                     Pair<std::uint8_t, DistJaccard, &load_hnswdump_u8_DistJaccard>,
                     Pair<std::uint8_t, DistL1, &load_hnswdump_u8_DistL1>,
                     Pair<std::uint8_t, DistL2, &load_hnswdump_u8_DistL2>>;
// Runs each TYPED_TEST once per entry of Pairs, 21 entries in all.
TYPED_TEST_SUITE(TypedReload, Pairs);

// Same graph, same answers, same bytes again, and further insertions through the diversity
// rule with candidates widened.
TYPED_TEST(TypedReload, RoundTrip) {
  using T = typename TypeParam::Elem;
  using D = typename TypeParam::Dist;
  TempDir dir;
  // max_nb_connection 16: the layer-0 candidates of an insertion, at most ef_construction 32,
  // fit the limit 2 * 16.
  auto original = testing::build_index<T, D>(120, 6, 16, 3);
  // The bytes of this first dump are compared below with a second dump made from the reloaded
  // index.
  const DumpFiles first = testing::dump_bytes(*original, dir, "a");
  void* handle = TypeParam::load(dir / "a");
  ASSERT_NE(handle, nullptr);
  auto& reloaded = testing::index_of<T, D>(handle);
  testing::expect_same_graph(*original, reloaded);
  EXPECT_EQ(reloaded.ef_construction, original->ef_construction);
  EXPECT_EQ(reloaded.max_nb_connection, original->max_nb_connection);
  // Whatever the creator set, the reloaded index has 16 layers and extend_candidates on, while
  // keep_discarded stays off.
  EXPECT_EQ(reloaded.nb_layer, 16u);
  EXPECT_TRUE(reloaded.extend_candidates);
  EXPECT_FALSE(reloaded.keep_discarded);
  // Every reloaded point has its own dense number, as a created one does.
  std::vector<std::uint32_t> seqs;
  for (const auto& layer : reloaded.point_indexation.points_by_layer) {
    for (const auto& p : layer) seqs.push_back(p->seq);
  }
  // Sorting puts equal numbers next to each other, so finding no adjacent pair proves every seq
  // distinct; the largest one must still be below the kNoSeq marker.
  std::sort(seqs.begin(), seqs.end());
  EXPECT_EQ(std::adjacent_find(seqs.begin(), seqs.end()), seqs.end());
  EXPECT_LT(seqs.back(), kNoSeq);

  std::mt19937 rng(99);
  for (int q = 0; q < 5; ++q) {
    const auto query = testing::vector_for<T, D>(rng, 6);
    // The same query with k 5 and ef 20 goes to both indexes; the reloaded links must give exactly
    // the original's answers.
    EXPECT_EQ(original->search(query, 5, 20), reloaded.search(query, 5, 20));
  }
  const DumpFiles again = testing::dump_bytes(reloaded, dir, "b");
  // Both files match byte for byte, so the reload neither loses nor reorders anything the dump
  // writes.
  EXPECT_EQ(first.graph, again.graph);
  EXPECT_EQ(first.data, again.data);

  // Insertions into the reloaded index widen those candidates with their own neighbours,
  // which an index made by a creator never does.
  const auto widenings = [&](auto& index, int inserts) {
    // Captures the hnsw module's trace records; each insertion whose neighbour selection extends
    // candidates writes one message ending, after its last space, in how many were added.
    LogCapture capture("velkan::core::index::navgraph::hnsw=trace");
    ::testing::internal::CaptureStdout();
    // Ids from 5000 keep the new points apart from the dumped ones; printed output is captured and
    // dropped.
    for (int i = 0; i < inserts; ++i) index.insert(testing::vector_for<T, D>(rng, 6), 5000 + i);
    ::testing::internal::GetCapturedStdout();
    std::vector<std::string> added;
    for (const std::string& m : capture.messages()) {
      if (m.starts_with("select neighbours extend candidates from  : ")) {
        added.push_back(m.substr(m.rfind(' ') + 1));
      }
    }
    return added;
  };
  const auto added = widenings(reloaded, 10);
  // There is one widening record per insertion, and not all of them add "0" candidates, so at
  // least one insertion really widened its set.
  EXPECT_EQ(added.size(), 10u);
  EXPECT_NE(std::count(added.begin(), added.end(), "0"), 10);
  EXPECT_EQ(reloaded.point_indexation.get_nb_point(), 130u);
  const auto hits = reloaded.search(testing::vector_for<T, D>(rng, 6), 3, 20);
  EXPECT_EQ(hits.size(), 3u);
  // The files and the original are untouched by the reloaded index.
  EXPECT_EQ(read_file(dir / "a.hnsw.graph"), first.graph);
  EXPECT_EQ(original->point_indexation.get_nb_point(), 120u);
  // The original was built by a creator, so it logs no widening, and it still holds 120 points
  // after the reloaded index took 10 more.
  EXPECT_TRUE(widenings(*original, 3).empty());
  testing::release(handle);
}

// Where the first vector's element count and first element stand in a data file.
constexpr std::size_t kFirstCount = 12 + 20;
// The count sits after the 12-byte data header, 4 bytes of magic, 8 of origin id and 8 of payload
// length, at 32; the first element follows its 8 bytes, at 40.
constexpr std::size_t kFirstElement = kFirstCount + 8;

void nan_first(Bytes& data) {
  // Writes a float NaN, so it only fits the f32 dumps, which are the only cases it is used with.
  store_le(data.data() + kFirstElement, std::numeric_limits<float>::quiet_NaN());
}
// The first vector loses its last element; the bytes left over are skipped.
void shorter_first(Bytes& data) { store_le<std::uint64_t>(data.data() + kFirstCount, 3); }
// Count 0 with the payload bytes left in place: the first vector becomes empty.
void empty_first(Bytes& data) { store_le<std::uint64_t>(data.data() + kFirstCount, 0); }

// Whether a dump of the pair, its data file changed by Edit, reloads; one that does takes a
// search.
template <class T, class D, void (*Edit)(Bytes&), std::size_t Points = 8>
bool reloads_after() {
  TempDir dir;
  // Builds Points points of dimension 4; a reload that succeeds must then answer a search for four
  // ones with k 3 and ef 10.
  auto index = testing::build_index<T, D>(Points, 4);
  DumpFiles files = testing::dump_bytes(*index, dir);
  Edit(files.data);
  auto reloaded = testing::reload_bytes<T, D>(files);
  // An error result means the reloader refused the edited dump.
  if (!reloaded) return false;
  (*reloaded)->search(std::vector<T>(4, T{1}), 3, 10);
  return true;
}

// A vector that the distance's checks, or the searches' checks on its values, would reject
// at the first search fails the reload; vectors of unequal length stay accepted where the
// distance pairs elements up to the shorter length, and NaN where the distance gives no NaN
// for it.
TEST(StoredVectors, OnlyThoseTheDistanceRejectsFailTheReload) {
  struct Case {
    const char* what;
    bool (*reloads)();
    bool accepted;
  };
  // NaN is refused by every f32 distance listed except Cosine; a vector of length 3 among vectors
  // of 4 is accepted by L2, Jaccard and Levenshtein but refused by Jensen-Shannon and Hamming; a
  // lone empty vector is refused by Hamming.
  const Case cases[] = {
      {"L2 f32, NaN", &reloads_after<float, DistL2, nan_first>, false},
      {"Dot, NaN", &reloads_after<float, DistDot, nan_first>, false},
      {"L1 f32, NaN", &reloads_after<float, DistL1, nan_first>, false},
      {"Jeffreys, NaN", &reloads_after<float, DistJeffreys, nan_first>, false},
      {"Jensen-Shannon, NaN", &reloads_after<float, DistJensenShannon, nan_first>, false},
      {"Cosine, NaN", &reloads_after<float, DistCosine, nan_first>, true},
      {"L2 f32, lengths 3 and 4", &reloads_after<float, DistL2, shorter_first>, true},
      {"Jensen-Shannon, lengths 3 and 4", &reloads_after<float, DistJensenShannon, shorter_first>,
       false},
      {"Hamming u8, lengths 3 and 4", &reloads_after<std::uint8_t, DistHamming, shorter_first>,
       false},
      {"Hamming i32, one empty vector", &reloads_after<std::int32_t, DistHamming, empty_first, 1>,
       false},
      {"Jaccard u8, lengths 3 and 4", &reloads_after<std::uint8_t, DistJaccard, shorter_first>,
       true},
      {"Levenshtein, lengths 3 and 4",
       &reloads_after<std::uint16_t, DistLevenshtein, shorter_first>, true},
  };
  // Each case builds its own index in its own directory, so no case depends on another.
  for (const Case& c : cases) EXPECT_EQ(c.reloads(), c.accepted) << c.what;
}

// A distance with the type name of a caller's function, to dump an index of that kind.
struct CffiNamed : DistL2 {
  // Same role as a CFFI-named distance, here over f32, so that an f32 reloader could be tried on
  // its dump.
  static constexpr std::string_view type_name =
      "velkan::core::index::navgraph::dist::DistCFFI<f32>";
};

class Reload : public ::testing::Test {
 protected:
  // Writes a dump of an f32 DistL2 index under dir/name; returns the base name.
  std::string l2_dump(const std::string& name = "l2") {
    // 30 points of dimension 4; files_ keeps the dump's bytes for later edits and comparisons.
    auto index = testing::build_index<float, DistL2>(30, 4);
    files_ = testing::dump_bytes(*index, dir_, name);
    return dir_ / name;
  }
  // Reloads with the C function, capturing standard output.
  template <class F>
  void* load(F f, const std::string& base) {
    ::testing::internal::CaptureStdout();
    // f is any exported reloader; out_ receives what it printed and is replaced on every call.
    void* h = f(base.size(), base.data());
    out_ = ::testing::internal::GetCapturedStdout();
    return h;
  }
  std::string warning(const std::string& base) {
    // Every failed C reload ends with this warning, after any error records.
    return "WARN libext|an error occured, could not reload data from \"" + base + "\"";
  }

  TempDir dir_;
  DumpFiles files_;
  std::string out_;
};

TEST_F(Reload, OtherDistanceIsRefusedWithBothNames) {
  const std::string base = l2_dump();
  LogCapture capture("warn");
  // A refused distance yields two error records naming the requested distance and the dumped one,
  // then the warning; nothing is printed.
  EXPECT_EQ(load(load_hnswdump_f32_DistL1, base), nullptr);
  EXPECT_EQ(out_, "");
  EXPECT_EQ(records(capture),
            (std::vector<std::string>{"ERROR hnswio| distance in type argument : "
                                      "\"velkan::core::index::navgraph::dist::DistL1\"",
                                      "ERROR hnswio|error , dump is for distance = "
                                      "\"velkan::core::index::navgraph::dist::DistL2\"",
                                      warning(base)}));
}

TEST_F(Reload, OtherElementTypeIsRefusedAfterTheDistance) {
  const std::string base = l2_dump();
  LogCapture capture("warn");
  // Both sides use L2, so the distance check passes and the element type check refuses, naming f32
  // and u8.
  EXPECT_EQ(load(load_hnswdump_u8_DistL2, base), nullptr);
  EXPECT_EQ(records(capture),
            (std::vector<std::string>{"ERROR hnswio|typename loaded in  description \"f32\" do not "
                                      "correspond to instanciation type \"u8\"",
                                      warning(base)}));

  auto jaccard = testing::build_index<std::uint16_t, DistJaccard>(20, 4);
  testing::dump_bytes(*jaccard, dir_, "jac");
  // A u16 Jaccard dump is refused by both the u32 and the u8 Jaccard reloaders: the element type
  // must match exactly.
  EXPECT_EQ(load(load_hnswdump_u32_DistJaccard, dir_ / "jac"), nullptr);
  EXPECT_EQ(load(load_hnswdump_u8_DistJaccard, dir_ / "jac"), nullptr);
}

TEST_F(Reload, DumpsWithoutTypedReloaderAreRefused) {
  auto cffi = testing::build_index<float, CffiNamed>(20, 4);
  testing::dump_bytes(*cffi, dir_, "cffi");
  auto hellinger = testing::build_index<float, DistHellinger>(20, 4);
  testing::dump_bytes(*hellinger, dir_, "hel");
  for (auto f :
       {load_hnswdump_f32_DistCosine, load_hnswdump_f32_DistDot, load_hnswdump_f32_DistJeffreys,
        load_hnswdump_f32_DistJensenShannon, load_hnswdump_f32_DistL1, load_hnswdump_f32_DistL2}) {
    // Neither dump names a distance with an f32 reloader, so all six f32 reloaders refuse both.
    EXPECT_EQ(load(f, dir_ / "cffi"), nullptr);
    EXPECT_EQ(load(f, dir_ / "hel"), nullptr);
  }
}

TEST_F(Reload, DistancesAreComparedAfterTheLastColons) {
  l2_dump();
  struct Case {
    std::string dist_name;
    bool accepted;
  };
  // Only the part after the last "::" is compared, with case and spaces counting: an empty part,
  // "distl2" and a trailing space are refused, while any prefix, or none, is accepted.
  const Case cases[] = {{"DistL2", true},
                        {"some::other::path::DistL2", true},
                        {"::DistL2", true},
                        {"velkan::core::index::navgraph::dist::", false},
                        {"velkan::core::index::navgraph::dist::distl2", false},
                        {"velkan::core::index::navgraph::dist::DistL2 ", false},
                        {"", false}};
  for (const Case& c : cases) {
    const DumpFiles edited{
        testing::edit_header(files_.graph, [&](Description& d) { d.dist_name = c.dist_name; }),
        files_.data};
    EXPECT_EQ((testing::reload_bytes<float, DistL2>(edited).has_value()), c.accepted)
        << c.dist_name;
  }
}

TEST_F(Reload, MissingFilesPrintTheirLine) {
  const std::string base = dir_ / "none";
  LogCapture capture("trace");
  EXPECT_EQ(load(load_hnswdump_f32_DistL2, base), nullptr);
  // The graph file is opened first; when it is missing, exactly one printed line names it and the
  // data file is not reported.
  EXPECT_EQ(out_, "make_readers : could not open file \"" + base + ".hnsw.graph\"\n");
  EXPECT_EQ(records(capture), std::vector<std::string>{warning(base)});

  // With the graph file present, the missing data file is reported in its own printed line, pinned
  // here exactly as printed.
  write_file(base + ".hnsw.graph", files_.graph);
  capture.clear();
  EXPECT_EQ(load(load_hnswdump_f32_DistL2, base), nullptr);
  EXPECT_EQ(out_, "make_readers: could not open file \"" + base + ".hnsw.data\"\n");
  EXPECT_EQ(records(capture), std::vector<std::string>{warning(base)});
}

TEST_F(Reload, DataHeaderIsCheckedBeforeTheDistance) {
  const std::string base = l2_dump();
  LogCapture capture("warn");
  Bytes data = files_.data;
  // Cuts of 0, 3 and 11 bytes all fall short of the 12-byte data header; the L1 reloader then logs
  // only the warning and no distance error, so the data header is read and refused before the
  // distance is compared.
  for (std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{11}}) {
    write_file(base + ".hnsw.data", Bytes(data.begin(), data.begin() + static_cast<long>(cut)));
    capture.clear();
    EXPECT_EQ(load(load_hnswdump_f32_DistL1, base), nullptr);
    EXPECT_EQ(out_, "");
    EXPECT_EQ(records(capture), std::vector<std::string>{warning(base)}) << cut;
  }
  Bytes bad_magic = data;
  // A changed magic byte is refused the same way, with only the warning.
  bad_magic[0] = std::byte{1};
  write_file(base + ".hnsw.data", bad_magic);
  capture.clear();
  EXPECT_EQ(load(load_hnswdump_f32_DistL1, base), nullptr);
  EXPECT_EQ(records(capture), std::vector<std::string>{warning(base)});

  // A dimension other than the header's, although every vector has the header's length.
  Bytes other_dim = data;
  // Sets the data header to dimension 5 while the graph header keeps 4; every vector still holds 4
  // elements.
  store_le<std::uint64_t>(other_dim.data() + 4, 5);
  write_file(base + ".hnsw.data", other_dim);
  EXPECT_EQ(load(load_hnswdump_f32_DistL2, base), nullptr);
  const DumpFiles mismatched{files_.graph, other_dim};
  const auto refused = testing::reload_bytes<float, DistL2>(mismatched);
  // The error text gives the data file's dimension, then the graph header's, each followed by a
  // space.
  EXPECT_EQ(refused.error(), "data dimension incoherent 5 4 ");
}

TEST_F(Reload, BaseNamesAreDecodedAndUsedAsGiven) {
  auto index = testing::build_index<float, DistL2>(10, 3);
  // The dump's name ends in the UTF-8 bytes of U+FFFD; the reload asks for a name ending in a lone
  // 0xFF byte, which is decoded to U+FFFD and so finds the dump.
  ASSERT_EQ(file_dump(*index, dir_ / "ab\xEF\xBF\xBD"), 1);
  void* handle = load(load_hnswdump_f32_DistL2, dir_ / "ab\xFF");
  ASSERT_NE(handle, nullptr);
  testing::release(handle);

  LogCapture capture("warn");
  EXPECT_EQ(load(load_hnswdump_f32_DistL2, dir_ / "cd\xFF"), nullptr);
  // The warning shows the name as decoded, not the bytes passed.
  EXPECT_EQ(records(capture), std::vector<std::string>{warning(dir_ / "cd\xEF\xBF\xBD")});

  // dir_ / "" writes files named only by their suffixes inside dir_; a reload with a null,
  // zero-length name then finds them from the working directory.
  ASSERT_EQ(file_dump(*index, dir_ / ""), 1);
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  handle = load_hnswdump_f32_DistL2(0, nullptr);
  // Restores the working directory before any assertion can end the test.
  std::filesystem::current_path(cwd);
  ASSERT_NE(handle, nullptr);
  testing::release(handle);
}

TEST_F(Reload, TwoReloadsAreIndependent) {
  const std::string base = l2_dump();
  // The same files loaded twice give two handles, each owning an index of its own.
  void* a = load(load_hnswdump_f32_DistL2, base);
  void* b = load(load_hnswdump_f32_DistL2, base);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  using Index = Hnsw<float, DistL2>;
  Index& first = testing::index_of<float, DistL2>(a);
  Index& second = testing::index_of<float, DistL2>(b);
  // Inserting into one index leaves the other at 30 points and the graph file unchanged.
  first.insert(std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}, 1);
  EXPECT_EQ(first.point_indexation.get_nb_point(), 31u);
  EXPECT_EQ(second.point_indexation.get_nb_point(), 30u);
  EXPECT_EQ(read_file(base + ".hnsw.graph"), files_.graph);
  // Each has a level generator of its own, keyed afresh: their draws differ.
  std::vector<std::uint64_t> levels_first;
  std::vector<std::uint64_t> levels_second;
  for (int i = 0; i < 256; ++i) {
    levels_first.push_back(first.point_indexation.layer_generator.generate());
    levels_second.push_back(second.point_indexation.layer_generator.generate());
  }
  // Over 256 draws each, equal sequences would mean a shared generator or equal keys.
  EXPECT_NE(levels_first, levels_second);
  testing::release(a);
  testing::release(b);
}

TEST_F(Reload, VectorTheDistanceRejectsIsNamedAndRefused) {
  const std::string base = l2_dump();
  Bytes data = files_.data;
  nan_first(data);
  write_file(base + ".hnsw.data", data);
  // files_ still holds the intact bytes; their reload gives the origin id of layer 0's first
  // point, whose vector on disk is now NaN.
  const auto intact = testing::reload_bytes<float, DistL2>(files_);
  ASSERT_TRUE(intact.has_value());
  const Point<float>& first = *(*intact)->point_indexation.points_by_layer[0][0];
  LogCapture capture("warn");
  // The refusal record names the point id, its data id and the distance, and the warning follows.
  EXPECT_EQ(load(load_hnswdump_f32_DistL2, base), nullptr);
  EXPECT_EQ(records(capture),
            (std::vector<std::string>{
                fmt::format("ERROR hnswio|the vector of point PointId(0, 0) (data id {}) cannot be "
                            "measured by the distance "
                            "\"velkan::core::index::navgraph::dist::DistL2\"",
                            first.origin_id),
                warning(base)}));
}

TEST_F(Reload, SuccessfulReloadRecords) {
  const std::string base = l2_dump();
  LogCapture capture("debug");
  void* handle = load(load_hnswdump_f32_DistL2, base);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(out_, "");
  const auto recs = records(capture);
  ASSERT_FALSE(recs.empty());
  // The first record reports the magic read from the data file, and the last reports completion.
  EXPECT_EQ(recs.front(), "DEBUG hnswio| magic 2A677F ");
  EXPECT_EQ(recs.back(), "DEBUG hnswio|load_hnsw completed");
  const auto at = [&](const std::string& r) { return std::find(recs.begin(), recs.end(), r); };
  // Comparing positions in recs gives the order: the distance name is checked before the element
  // type name, and both before points load.
  EXPECT_LT(at("DEBUG hnswio|distance in description = "
               "\"velkan::core::index::navgraph::dist::DistL2\""),
            at("DEBUG hnswio|T type name in dump = \"f32\""));
  EXPECT_LT(at("DEBUG hnswio|T type name in dump = \"f32\""),
            at("DEBUG hnswio| in load_point_indexation"));
  // The layer-loading record reports all 30 points.
  EXPECT_NE(at("INFO hnswio|\n end of layer loading, allocating PointIndexation, nb points "
               "loaded 30"),
            recs.end());
  // A successful reload logs no warning at all.
  for (const auto& r : recs) EXPECT_EQ(r.find("WARN"), std::string::npos) << r;
  testing::release(handle);
}

// Dumps taken while other threads insert: each is the whole index at one moment (every list
// names only points of the same dump), so each reloads and dumps again to the same bytes.
TEST(Concurrency, DumpsDuringInsertionsReloadWhole) {
  TempDir dir;
  std::mt19937 rng(5);
  std::vector<std::vector<float>> data;
  for (int i = 0; i < 2400; ++i) data.push_back(testing::vector_for<float, DistL2>(rng, 8));
  // Capacity is data.size(), so all 2400 vectors fit.
  Hnsw<float, DistL2> index(16, data.size(), 16, 64, DistL2{});
  // The first 300 are inserted before any thread starts, so even the first dumps hold links.
  for (std::size_t i = 0; i < 300; ++i) index.insert(data[i], i);
  std::atomic<std::size_t> next{300};
  std::atomic<int> running{3};
  auto inserter = [&] {
    // fetch_add hands each position to exactly one thread; a thread stops once the counter passes
    // 2400.
    for (std::size_t i; (i = next.fetch_add(1)) < data.size();) index.insert(data[i], i);
    running.fetch_sub(1);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) threads.emplace_back(inserter);
  ::testing::internal::CaptureStdout();
  std::vector<DumpFiles> dumps;
  // Takes at least 3 dumps and keeps dumping while any inserter runs, up to 40; a dump can
  // therefore end after the last insertion.
  while (dumps.size() < 3 || (running.load() > 0 && dumps.size() < 40)) {
    std::string name = "d";
    name += std::to_string(dumps.size());
    dumps.push_back(testing::dump_bytes(index, dir, name));
  }
  for (auto& t : threads) t.join();
  ::testing::internal::GetCapturedStdout();
  for (const DumpFiles& files : dumps) {
    auto reloaded = testing::reload_bytes<float, DistL2>(files);
    ASSERT_TRUE(reloaded) << reloaded.error();
    ::testing::internal::CaptureStdout();
    // Reloading and dumping each snapshot again gives identical bytes, which holds only if every
    // list named points of that same dump.
    const DumpFiles again = testing::dump_bytes(**reloaded, dir, "again");
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(again.graph, files.graph);
    EXPECT_EQ(again.data, files.data);
  }
}

}  // namespace
}  // namespace velkan
