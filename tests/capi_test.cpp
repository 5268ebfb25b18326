/*
 * Tests the library's C entry points through their C signatures: creating indexes by distance name
 * for each element type, releasing them through either drop name, inserting and searching single
 * vectors and batches, the log records these calls write, and indexes built on a caller's distance
 * function. Answers are released with free_answer and free_batch, which skip the address 8 that
 * empty arrays carry. Log records are checked through LogCapture, whose filter string picks the
 * modules and levels kept. Pool start-up is checked in fresh processes, since it can only be seen
 * once per process. g_calls, g_calls_lock and g_result are shared by recording_f32 and the
 * CallerDistance tests, and SetUp resets them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "c_answers.h"
#include "core/index/navgraph/api/hnsw_api.h"
#include "core/index/navgraph/dist/dist_l2.h"
#include "core/index/navgraph/libext/handle.h"
#include "fresh_process.h"
#include "log_capture.h"
#include "platform/debug_format.h"
#include "platform/worker_pool.h"
#include "velkan/velkan.h"

namespace velkan {
namespace {

using testing::addr;
using testing::free_answer;
using testing::free_batch;
using testing::kEmpty;
using testing::LogCapture;

// Keeps records of the libext module only, at every level down to trace; the trace tests use it so
// that index records stay out of the comparison.
constexpr const char* kLibextTrace = "velkan::core::index::navgraph::libext=trace";

// ---- Creators by name ----

enum class Creator { InitF32, NewF32, InitI32, InitU16, NewU16, InitU32, InitU8 };
// This order fixes which creator each digit of Case::accepted refers to, and create() maps each
// value to its entry point.
constexpr Creator kCreators[] = {Creator::InitF32, Creator::NewF32, Creator::InitI32,
                                 Creator::InitU16, Creator::NewU16, Creator::InitU32,
                                 Creator::InitU8};

// Passes the name as pointer plus length, never relying on a terminator. Every creator gets
// ef_construction 32. The new_ creators also take 100 and nb_layer. An unknown name gives nullptr;
// the final return is reached only for a value outside the enum.
void* create(Creator c, std::string_view name, std::uint64_t max_nb_connection = 16,
             std::uint64_t nb_layer = 16) {
  const auto len = name.size();
  const char* p = name.data();
  switch (c) {
    case Creator::InitF32:
      return init_hnsw_f32(max_nb_connection, 32, len, p);
    case Creator::NewF32:
      return new_hnsw_f32(max_nb_connection, 32, len, p, 100, nb_layer);
    case Creator::InitI32:
      return init_hnsw_i32(max_nb_connection, 32, len, p);
    case Creator::InitU16:
      return init_hnsw_u16(max_nb_connection, 32, len, p);
    case Creator::NewU16:
      return new_hnsw_u16(max_nb_connection, 32, len, p, 100, nb_layer);
    case Creator::InitU32:
      return init_hnsw_u32(max_nb_connection, 32, len, p);
    case Creator::InitU8:
      return init_hnsw_u8(max_nb_connection, 32, len, p);
  }
  return nullptr;
}

// A '1' at position i means kCreators[i] must return a handle. For example "DistJaccard" with
// "0001111" is refused by init and new f32 and by init i32, and accepted by both u16 creators, u32
// and u8. The refused names cover case, surrounding spaces, a trailing NUL counted in the length
// of 7, a prefix, the fully qualified name, a byte that is not UTF-8, and the empty name.
TEST(CreatorsByName, AcceptExactlyTheirElementTypesNames) {
  // Accepted by: init/new f32, i32, init/new u16, u32, u8 (in kCreators order).
  struct Case {
    std::string name;
    std::string accepted;
  };
  const std::vector<Case> cases = {
      {"DistL1", "1111111"},
      {"DistL2", "1111111"},
      {"DistDot", "1100000"},
      {"DistJeffreys", "1100000"},
      {"DistHellinger", "1100000"},
      {"DistJensenShannon", "1100000"},
      {"DistHamming", "0011111"},
      {"DistJaccard", "0001111"},
      {"DistLevenshtein", "0001100"},
      {"DistCosine", "0000000"},
      {"DistCFFI", "0000000"},
      {"NoDist", "0000000"},
      {"distl1", "0000000"},
      {" DistL1", "0000000"},
      {"DistL1 ", "0000000"},
      {std::string("DistL1\0", 7), "0000000"},
      {"DistL", "0000000"},
      {"velkan::core::index::navgraph::dist::DistL1", "0000000"},
      {"Dist\xff"
       "L1",
       "0000000"},
      {"", "0000000"},
  };
  for (const Case& c : cases) {
    for (std::size_t i = 0; i < std::size(kCreators); ++i) {
      void* h = create(kCreators[i], c.name);
      // h is null for every refused name, so drop_hnsw_f32 is also handed nullptr here; it must
      // accept that.
      EXPECT_EQ(h != nullptr, c.accepted[i] == '1') << debug_str(c.name) << " creator " << i;
      drop_hnsw_f32(h);
    }
  }
}

// Only the f32 creators warn. The name is shown decoded: the byte 0xff becomes U+FFFD, written EF
// BF BD in UTF-8, and the quote and newline are escaped. The new_hnsw_f32 call, given a null
// pointer with length 0, is reported as an empty name under the init_hnsw_f32 text.
TEST(CreatorsByName, F32CreatorsWarnNamingTheDecodedText) {
  LogCapture log("warn");
  EXPECT_EQ(init_hnsw_f32(16, 32, 10, "DistCosine"), nullptr);
  EXPECT_EQ(new_hnsw_f32(16, 32, 0, nullptr, 100, 16), nullptr);
  // The literal is split so the escape \xff ends before 'b', which is itself a hex digit; the
  // length 5 covers a, the quote, 0xff, b and the newline.
  EXPECT_EQ(init_hnsw_f32(16, 32, 5,
                          "a\"\xff"
                          "b\n"),
            nullptr);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "init_hnsw_f32 received unknow distance \"DistCosine\" ",
                                "init_hnsw_f32 received unknow distance \"\" ",
                                "init_hnsw_f32 received unknow distance \"a\\\"\xEF\xBF\xBD"
                                "b\\n\" ",
                            }));
}

// With a name of a million 'a's no record matches the filter's pattern; once the last byte is 'z'
// exactly one does, so the whole name, unshortened, reaches the filter.
TEST(CreatorsByName, HugeUnknownNameThroughAScanningFilter) {
  LogCapture log("warn/unknow.*z");
  std::string name(1 << 20, 'a');
  EXPECT_EQ(init_hnsw_f32(16, 32, name.size(), name.data()), nullptr);
  EXPECT_TRUE(log.messages().empty());
  name.back() = 'z';
  EXPECT_EQ(init_hnsw_f32(16, 32, name.size(), name.data()), nullptr);
  EXPECT_EQ(log.messages().size(), 1u);
}

// Everything down to trace is captured, yet only the entering records appear: these creators
// refuse without a warning. new_hnsw_u16 writes the same entering text as init_hnsw_u16.
TEST(CreatorsByName, OtherCreatorsRefuseUnknownNamesSilently) {
  LogCapture log("trace");
  for (Creator c :
       {Creator::InitI32, Creator::InitU16, Creator::NewU16, Creator::InitU32, Creator::InitU8}) {
    EXPECT_EQ(create(c, "DistCosine"), nullptr);
  }
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"entering init_hnsw_i32", "entering init_hnsw_u16",
                                      "entering init_hnsw_u16", "entering init_hnsw_u32",
                                      "entering init_hnsw_u8"}));
}

// Each creator runs twice, captured at info and then at debug; an empty at_debug means the debug
// capture must equal the info one. For example init_hnsw_u32 writes nothing at info and both
// records at debug, while new_hnsw_f32 writes its received record at info but its entering record
// only at debug.
TEST(CreatorsByName, RecordLevelsPerCreator) {
  struct Case {
    Creator creator;
    std::vector<std::string> at_info;
    std::vector<std::string> at_debug;
  };
  const std::vector<Case> cases = {
      {Creator::InitF32, {"entering init_hnsw_f32", " received DistL1"}, {}},
      {Creator::NewF32, {" received DistL1"}, {"entering new_hnsw_f32", " received DistL1"}},
      {Creator::InitI32, {"entering init_hnsw_i32", " received DistL1"}, {}},
      {Creator::InitU16, {"entering init_hnsw_u16", " received DistL1"}, {}},
      {Creator::NewU16, {"entering init_hnsw_u16", " received DistL1"}, {}},
      {Creator::InitU32, {}, {"entering init_hnsw_u32", " received DistL1"}},
      {Creator::InitU8, {" received DistL1"}, {"entering init_hnsw_u8", " received DistL1"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got_info, got_debug;
    {
      LogCapture log("velkan::core::index::navgraph::libext=info");
      drop_hnsw_f32(create(c.creator, "DistL1"));
      got_info = log.messages();
    }
    {
      LogCapture log("velkan::core::index::navgraph::libext=debug");
      drop_hnsw_f32(create(c.creator, "DistL1"));
      got_debug = log.messages();
    }
    EXPECT_EQ(got_info, c.at_info);
    EXPECT_EQ(got_debug, c.at_debug.empty() ? c.at_info : c.at_debug);
  }
}

// With every module at info, the index's own records follow the creator's two. The caller gives no
// element count, yet the index reports 10000.
TEST(CreatorsByName, InitF32WritesItsRecordsThenTheIndexRecords) {
  LogCapture log("info");
  HnswApif32* h = init_hnsw_f32(24, 400, 6, "DistL1");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "entering init_hnsw_f32", " received DistL1", "Hnsw max_nb_connection 24",
                "Hnsw nb elements 10000", "Hnsw ef_construction 400",
                "Hnsw distance \"velkan::core::index::navgraph::dist::DistL1\"",
                "Hnsw extend candidates false"}));
  drop_hnsw_f32(h);
}

// layers reads nb_layer through a dynamic_cast that throws std::bad_cast unless the handle holds
// an f32 index under DistL2. A request of 40 layers yields 16, and 0 is refused. Releasing the f32
// handle through drop_hnsw_u16 shows that either name releases it.
TEST(CreatorsByName, LayerCountOfNewCreators) {
  auto layers = [](HnswApif32* h) {
    auto& api = dynamic_cast<HnswApi<float, DistL2>&>(*from_c_handle(h).index);
    return api.index().nb_layer;
  };
  // No layer could hold a point: refused.
  EXPECT_EQ(new_hnsw_f32(16, 32, 6, "DistL2", 100, 0), nullptr);
  EXPECT_EQ(new_hnsw_u16(16, 32, 6, "DistL2", 100, 0), nullptr);
  HnswApif32* forty = new_hnsw_f32(16, 32, 6, "DistL2", 100, 40);
  ASSERT_NE(forty, nullptr);
  EXPECT_EQ(layers(forty), 16u);
  drop_hnsw_u16(forty);

  // With a single layer every point lies on layer 0. Of the 50 points (i, 0), the nearest to
  // (10.2, 0) is id 10.
  HnswApif32* one = new_hnsw_f32(16, 32, 6, "DistL2", 1, 1);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(layers(one), 1u);
  for (std::uint64_t i = 0; i < 50; ++i) {
    const float v[2] = {float(i), 0.0f};
    insert_f32(one, 2, v, i);
  }
  const float q[2] = {10.2f, 0.0f};
  NeighbourhoodApi* a = search_neighbours_f32(one, 2, q, 3, 16);
  ASSERT_EQ(a->nb_neighbours, 3);
  EXPECT_EQ(a->neighbours[0].data_id, 10u);
  free_answer(a);
  drop_hnsw_f32(one);
}

// 256 is the largest accepted max_nb_connection; 257 and above end the process, as the next test
// shows.
TEST(CreatorsByName, MaxNbConnection256IsAccepted) {
  HnswApiu8* h = init_hnsw_u8(256, 32, 6, "DistL1");
  EXPECT_NE(h, nullptr);
  drop_hnsw_f32(h);
}

// EXPECT_EXIT matches only stderr, so each child first points stdout at stderr with dup2; the line
// is then seen wherever it is written. The pattern requires it to be the whole output, followed by
// exit status 1. It holds for the init, new and ptrdist creators alike.
TEST(CreatorsDeathTest, MaxNbConnection257EndsTheProcessAfterItsLine) {
  const std::string line = "^error max_nb_connection must be less equal than 256\n$";
  EXPECT_EXIT(
      {
        ::dup2(2, 1);
        init_hnsw_f32(257, 32, 6, "DistL2");
      },
      ::testing::ExitedWithCode(1), line);
  EXPECT_EXIT(
      {
        ::dup2(2, 1);
        new_hnsw_u16(257, 32, 6, "DistL1", 10, 16);
      },
      ::testing::ExitedWithCode(1), line);
  EXPECT_EXIT(
      {
        ::dup2(2, 1);
        init_hnsw_ptrdist_u8(
            257, 32, [](const std::uint8_t*, const std::uint8_t*, std::uint64_t) { return 0.0f; });
      },
      ::testing::ExitedWithCode(1), line);
}

// ---- Release ----

TEST(Release, EitherNameReleasesAnyHandleAndStartsThePool) {
  // In a fresh process with both pool size variables unset, releasing an empty index must start
  // the pool, and the count of threads started is checked against logical_processors().
  testing::expect_in_fresh_process([] {
    testing::set_pool_size_variables(nullptr, nullptr);
    HnswApif32* empty = init_hnsw_f32(16, 32, 6, "DistL2");
    return testing::threads_started_by([&] { drop_hnsw_u16(empty); },
                                       testing::logical_processors());
  });
  HnswApif32* f = init_hnsw_f32(16, 32, 6, "DistL2");
  HnswApiu8* u = init_hnsw_u8(16, 32, 11, "DistHamming");
  // 200 points go into each index; the u8 index holds 3-byte vectors under DistHamming.
  for (std::uint64_t i = 0; i < 200; ++i) {
    const float v[2] = {float(i % 17), float(i / 17)};
    const std::uint8_t w[3] = {std::uint8_t(i), std::uint8_t(i >> 1), 7};
    insert_f32(f, 2, v, i);
    insert_u8(u, 3, w, i);
  }
  // Each drop here crosses names: drop_hnsw_u16 on the f32 handle and drop_hnsw_f32 on the u8 one.
  // Each release writes two hnsw records, and the first of each pair is the entering record.
  LogCapture log("velkan::core::index::navgraph::hnsw=info");
  drop_hnsw_u16(f);
  drop_hnsw_f32(u);
  const auto m = log.messages();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0], "entering PointIndexation drop");
  EXPECT_EQ(m[2], "entering PointIndexation drop");
  // A null handle must be accepted and do nothing visible.
  drop_hnsw_f32(nullptr);
}

// ---- Insert and search, for every element type ----

template <class T>
struct Api;
// Each specialization binds an element type to its handle type, creator and four entry points, so
// the typed tests below call them by the same names; the i32 and u32 indexes use DistL1, the
// others DistL2.
template <>
struct Api<float> {
  using H = HnswApif32;
  static H* make() { return init_hnsw_f32(16, 64, 6, "DistL2"); }
  static constexpr auto insert = insert_f32;
  static constexpr auto parallel_insert = parallel_insert_f32;
  static constexpr auto search = search_neighbours_f32;
  static constexpr auto parallel_search = parallel_search_neighbours_f32;
};
template <>
struct Api<std::int32_t> {
  using H = HnswApii32;
  static H* make() { return init_hnsw_i32(16, 64, 6, "DistL1"); }
  static constexpr auto insert = insert_i32;
  static constexpr auto parallel_insert = parallel_insert_i32;
  static constexpr auto search = search_neighbours_i32;
  static constexpr auto parallel_search = parallel_search_neighbours_i32;
};
template <>
struct Api<std::uint16_t> {
  using H = HnswApiu16;
  static H* make() { return init_hnsw_u16(16, 64, 6, "DistL2"); }
  static constexpr auto insert = insert_u16;
  static constexpr auto parallel_insert = parallel_insert_u16;
  static constexpr auto search = search_neighbours_u16;
  static constexpr auto parallel_search = parallel_search_neighbours_u16;
};
template <>
struct Api<std::uint32_t> {
  using H = HnswApiu32;
  static H* make() { return init_hnsw_u32(16, 64, 6, "DistL1"); }
  static constexpr auto insert = insert_u32;
  static constexpr auto parallel_insert = parallel_insert_u32;
  static constexpr auto search = search_neighbours_u32;
  static constexpr auto parallel_search = parallel_search_neighbours_u32;
};
template <>
struct Api<std::uint8_t> {
  using H = HnswApiu8;
  static H* make() { return init_hnsw_u8(16, 64, 6, "DistL2"); }
  static constexpr auto insert = insert_u8;
  static constexpr auto parallel_insert = parallel_insert_u8;
  static constexpr auto search = search_neighbours_u8;
  static constexpr auto parallel_search = parallel_search_neighbours_u8;
};

// The handle is made by a member initializer at construction, before SetUp. TearDown releases it
// through drop_hnsw_f32 for every element type, so a test that releases h itself sets it to
// nullptr first.
template <class T>
class EntryPoints : public ::testing::Test {
 protected:
  using A = Api<T>;
  // Point i of a small grid, 4 elements, distinct for i < 256.
  static std::vector<T> vec(std::uint64_t i) { return {T(i % 16), T(i / 16), T(3), T(i % 5)}; }
  typename A::H* h = A::make();
  void TearDown() override { drop_hnsw_f32(h); }
};
using ElementTypes =
    ::testing::Types<float, std::int32_t, std::uint16_t, std::uint32_t, std::uint8_t>;
TYPED_TEST_SUITE(EntryPoints, ElementTypes);

// An empty answer carries nb_neighbours 0 and the address 8 instead of an allocation, both for one
// request and for a batch of none; free_answer and free_batch skip that address. k 0 on a filled
// index also answers this way.
TYPED_TEST(EntryPoints, EmptyAnswersUseTheAddress8) {
  using A = typename TestFixture::A;
  const auto q = this->vec(1);
  NeighbourhoodApi* a = A::search(this->h, 4, q.data(), 10, 64);
  EXPECT_EQ(a->nb_neighbours, 0);
  EXPECT_EQ(addr(a->neighbours), kEmpty);
  free_answer(a);

  // nb_vec 0 with a null array of vectors: the array is never read.
  NeighbourhoodBatchApi* none = A::parallel_search(this->h, 0, 4, nullptr, 10, 64);
  EXPECT_EQ(none->nb_request, 0u);
  EXPECT_EQ(addr(none->neighbourhoods), kEmpty);
  free_batch(none);

  const TypeParam* qs[2] = {q.data(), q.data()};
  NeighbourhoodBatchApi* two = A::parallel_search(this->h, 2, 4, qs, 10, 64);
  ASSERT_EQ(two->nb_request, 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(two->neighbourhoods[i].nb_neighbours, 0);
    EXPECT_EQ(addr(two->neighbourhoods[i].neighbours), kEmpty);
  }
  free_batch(two);

  // Filled index, k 0: empty too.
  A::insert(this->h, 4, q.data(), 5);
  a = A::search(this->h, 4, q.data(), 0, 64);
  EXPECT_EQ(a->nb_neighbours, 0);
  EXPECT_EQ(addr(a->neighbours), kEmpty);
  free_answer(a);
}

// 20 far-away points with ids 100 to 119 go in first. Each query then must find its own id at
// distance 0, for example vec(10) finding id 7, which shows that ids[i] stays paired with ptrs[i].
TYPED_TEST(EntryPoints, BatchInsertKeepsIdsWithTheirVectors) {
  using A = typename TestFixture::A;
  // Far-away fillers first, so that layer 0, where answers are searched, is not empty.
  for (std::uint64_t i = 0; i < 20; ++i) {
    const std::vector<TypeParam> far = {TypeParam(100 + i), TypeParam(100), TypeParam(100),
                                        TypeParam(100)};
    A::insert(this->h, 4, far.data(), 100 + i);
  }
  std::vector<std::vector<TypeParam>> vs = {this->vec(10), this->vec(20), this->vec(30)};
  const TypeParam* ptrs[3] = {vs[0].data(), vs[1].data(), vs[2].data()};
  const std::uint64_t ids[3] = {7, 8, 9};
  A::parallel_insert(this->h, 3, 4, ptrs, ids);
  for (auto& v : vs) std::fill(v.begin(), v.end(), TypeParam(99));  // the index has its copies

  for (int i = 0; i < 3; ++i) {
    const auto q = this->vec(10 * (i + 1));
    NeighbourhoodApi* a = A::search(this->h, 4, q.data(), 3, 16);
    ASSERT_EQ(a->nb_neighbours, 3);
    EXPECT_EQ(a->neighbours[0].data_id, ids[i]);
    EXPECT_EQ(a->neighbours[0].distance, 0.0f);
    free_answer(a);
  }
  // nb_vec 0 reads neither array and inserts nothing: the answers stay the same.
  const auto q = this->vec(10);
  NeighbourhoodApi* before = A::search(this->h, 4, q.data(), 30, 32);
  A::parallel_insert(this->h, 0, 4, nullptr, nullptr);
  NeighbourhoodApi* after = A::search(this->h, 4, q.data(), 30, 32);
  ASSERT_EQ(after->nb_neighbours, before->nb_neighbours);
  for (std::int64_t j = 0; j < after->nb_neighbours; ++j) {
    EXPECT_EQ(after->neighbours[j].data_id, before->neighbours[j].data_id);
  }
  free_answer(before);
  free_answer(after);
}

// 256 distinct grid points get ids 1000 to 1255, and point 0 is added again with id 1000. The
// single searches run before the handle is released, the comparison after, so batch and single
// answers must stay readable without the index. Each answer holds between 1 and 5 records, sorted
// by nondecreasing distance.
TYPED_TEST(EntryPoints, BatchAnswersEqualSingleAnswersAndOutliveTheHandle) {
  using A = typename TestFixture::A;
  constexpr std::uint64_t n = 256;
  std::vector<std::vector<TypeParam>> vs;
  std::vector<const TypeParam*> ptrs;
  std::vector<std::uint64_t> ids;
  for (std::uint64_t i = 0; i < n; ++i) vs.push_back(this->vec(i));
  for (std::uint64_t i = 0; i < n; ++i) {
    ptrs.push_back(vs[i].data());
    ids.push_back(1000 + i);
  }
  A::parallel_insert(this->h, n, 4, ptrs.data(), ids.data());
  // A duplicate too: the pruning can leave two equal points and a neighbour in a small part of
  // layer 0 that a descent may end in, so an answer can hold fewer than k records. The batch
  // must give exactly the single answers whatever the graph became.
  A::insert(this->h, 4, vs[0].data(), 1000);

  const std::vector<std::vector<TypeParam>> qs = {this->vec(3), this->vec(77), this->vec(0)};
  const TypeParam* qp[3] = {qs[0].data(), qs[1].data(), qs[2].data()};
  NeighbourhoodBatchApi* batch = A::parallel_search(this->h, 3, 4, qp, 5, 32);
  ASSERT_EQ(batch->nb_request, 3u);
  std::vector<NeighbourhoodApi*> singles;
  for (int i = 0; i < 3; ++i) singles.push_back(A::search(this->h, 4, qp[i], 5, 32));
  // Released early so that the answers are read after the index is gone; nullptr keeps TearDown's
  // release harmless.
  drop_hnsw_f32(this->h);
  this->h = nullptr;

  for (int i = 0; i < 3; ++i) {
    const NeighbourhoodApi& b = batch->neighbourhoods[i];
    ASSERT_EQ(b.nb_neighbours, singles[i]->nb_neighbours);
    ASSERT_GE(b.nb_neighbours, 1);
    ASSERT_LE(b.nb_neighbours, 5);
    for (std::int64_t j = 0; j < b.nb_neighbours; ++j) {
      EXPECT_EQ(b.neighbours[j].data_id, singles[i]->neighbours[j].data_id);
      EXPECT_EQ(b.neighbours[j].distance, singles[i]->neighbours[j].distance);
      if (j > 0) {
        EXPECT_LE(b.neighbours[j - 1].distance, b.neighbours[j].distance);
      }
    }
    free_answer(singles[i]);
  }
  free_batch(batch);
}

TEST(EntryPointsDetail, AnIdGivenTwiceMakesTwoPoints) {
  // One layer: every point is drawn on layer 0, so the graph, and the answer, are always
  // the same.
  HnswApif32* h = new_hnsw_f32(16, 64, 6, "DistL2", 100, 1);
  const float v0[4] = {0, 0, 3, 0};
  const float v1[4] = {1, 0, 3, 1};
  insert_f32(h, 4, v0, 1000);
  insert_f32(h, 4, v1, 1001);
  insert_f32(h, 4, v0, 1000);
  // Two points share id 1000 and both lie at distance 0 from v0, so they fill the first two places
  // ahead of 1001.
  NeighbourhoodApi* a = search_neighbours_f32(h, 4, v0, 5, 32);
  ASSERT_EQ(a->nb_neighbours, 3);
  EXPECT_EQ(a->neighbours[0].data_id, 1000u);
  EXPECT_EQ(a->neighbours[0].distance, 0.0f);
  EXPECT_EQ(a->neighbours[1].data_id, 1000u);
  EXPECT_EQ(a->neighbours[1].distance, 0.0f);
  EXPECT_EQ(a->neighbours[2].data_id, 1001u);
  free_answer(a);
  drop_hnsw_f32(h);
}

// With length 0 the vector pointer, here the address 16, must never be read. One point with id 1
// plus twenty with id 2 give 21 points, so k 10 returns 10 records. signbit shows each distance is
// -0.0, and EXPECT_EQ still holds since -0.0 equals 0.0.
TEST(EntryPointsDetail, EmptyVectorsReadNothing) {
  HnswApiu16* h = init_hnsw_u16(16, 32, 6, "DistL1");
  const std::uint16_t* bad = reinterpret_cast<const std::uint16_t*>(std::uintptr_t{16});
  insert_u16(h, 0, bad, 1);
  const std::vector<const std::uint16_t*> ptrs(20, bad);
  std::vector<std::uint64_t> ids(20, 2);
  parallel_insert_u16(h, 20, 0, ptrs.data(), ids.data());
  NeighbourhoodBatchApi* b = parallel_search_neighbours_u16(h, 2, 0, ptrs.data(), 10, 10);
  ASSERT_EQ(b->nb_request, 2u);
  for (std::uint64_t i = 0; i < b->nb_request; ++i) {
    const NeighbourhoodApi& answer = b->neighbourhoods[i];
    EXPECT_EQ(answer.nb_neighbours, 10);
    // An empty pairing measures -0.0, not +0.0.
    for (std::int64_t j = 0; j < answer.nb_neighbours; ++j) {
      EXPECT_TRUE(std::signbit(answer.neighbours[j].distance)) << i << " " << j;
      EXPECT_EQ(answer.neighbours[j].distance, 0.0f);
    }
  }
  free_batch(b);
  drop_hnsw_f32(h);
}

TEST(EntryPointsDetail, EmptyBatchStartsThePool) {
  // Each empty batch in a process of its own; the first size variable wins over the second.
  testing::expect_in_fresh_process([] {
    // With "1" and "5" set the pool starts 1 thread; with only the second variable, "2", it starts
    // 2.
    testing::set_pool_size_variables("1", "5");
    HnswApif32* h = init_hnsw_f32(16, 32, 6, "DistL2");
    return testing::threads_started_by([&] { parallel_insert_f32(h, 0, 3, nullptr, nullptr); }, 1);
  });
  testing::expect_in_fresh_process([] {
    testing::set_pool_size_variables(nullptr, "2");
    HnswApiu8* h = init_hnsw_u8(16, 32, 6, "DistL2");
    return testing::threads_started_by(
        [&] { parallel_search_neighbours_u8(h, 0, 3, nullptr, 10, 10); }, 2);
  });
}

// ---- Trace records of the entry points ----

TEST(EntryPointTraces, InsertRecords) {
  HnswApiu16* u16 = init_hnsw_u16(16, 32, 6, "DistL2");
  HnswApif32* f32 = init_hnsw_f32(16, 32, 6, "DistL2");
  HnswApiu8* u8 = init_hnsw_u8(16, 32, 6, "DistL2");
  // Capture starts after the creators so that their records stay out. The u16 insert writes three
  // records, insert_f32 only its entering record, parallel_insert_u8 an entering and an exiting
  // record, and parallel_insert_f32 only the exiting one; every text is compared byte for byte,
  // spaces included.
  LogCapture log(kLibextTrace);
  const std::uint16_t v[3] = {1, 2, 3};
  insert_u16(u16, 3, v, 42);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"entering insert, type \"u16\" vec len is 3, id : 42 ",
                                      "calling insert data", "exiting insert for type \"u16\""}));
  log.clear();
  const float f[2] = {1.0f, 2.0f};
  insert_f32(f32, 2, f, 5);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"entering insert_f32, vec len is 2, id : 5 "}));
  log.clear();
  const std::uint8_t b[3][2] = {{1, 2}, {3, 4}, {5, 6}};
  const std::uint8_t* bp[3] = {b[0], b[1], b[2]};
  const std::uint64_t ids[3] = {1, 2, 3};
  parallel_insert_u8(u8, 3, 2, bp, ids);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "entering parallel_insert type \"u8\"  , vec len is 2, nb_vec : 3",
                                "exiting parallel_insert"}));
  log.clear();
  const float* fp[1] = {f};
  parallel_insert_f32(f32, 1, 2, fp, ids);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"exiting parallel_insert"}));
  drop_hnsw_f32(u16);
  drop_hnsw_f32(f32);
  drop_hnsw_f32(u8);
}

TEST(EntryPointTraces, SearchRecords) {
  HnswApiu16* u16 = init_hnsw_u16(16, 32, 6, "DistL2");
  HnswApif32* f32 = init_hnsw_f32(16, 32, 6, "DistL2");
  const float f[2] = {1.0f, 0.5f};
  // Enough points that some lie on layer 0, where answers are searched.
  for (std::uint64_t i = 0; i < 20; ++i) insert_f32(f32, 2, f, 5);
  LogCapture log(kLibextTrace);
  const std::uint16_t v[3] = {1, 2, 3};
  // On the empty u16 index the answer's pointer is logged as 0x8, the empty address.
  NeighbourhoodApi* a = search_neighbours_u16(u16, 3, v, 10, 64);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "entering search_neighbours type \"u16\", vec len is 3, id : 10 "
                                "ef_search 64",
                                "calling search neighbours [1, 2, 3]", " got nb neighbours 0",
                                "search_neighbours returning nb neighbours 0 id ptr 0x8 "}));
  free_answer(a);
  log.clear();
  const float q[2] = {1e-5f, 2.0f};
  a = search_neighbours_f32(f32, 2, q, 1, 64);
  // The query is printed in its shortest form, 1e-5 and 2.0, and the returned pointer through
  // debug_addr so the text matches whatever address was allocated.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "entering search_neighbours , vec len is 2, id : 1 ef_search 64",
                                "calling search neighbours [1e-5, 2.0]", " got nb neighbours 1",
                                "search_neighbours returning nb neighbours 1 id ptr " +
                                    debug_addr(a->neighbours) + " "}));
  free_answer(a);
  log.clear();
  const float* qp[3] = {q, q, q};
  // A batch search writes exactly two libext records, whose text is compared exactly as logged.
  NeighbourhoodBatchApi* b = parallel_search_neighbours_f32(f32, 3, 2, qp, 10, 64);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "recieving // search request for type: \"f32\" with 3 vectors",
                                " reconstructed output  pointers to vectors"}));
  free_batch(b);
  drop_hnsw_f32(u16);
  drop_hnsw_f32(f32);
}

// ---- The caller's distance function ----

struct Call {
  // a copies the first argument's len elements; b0 is the second argument's first element, or 0
  // when len is 0; thread is the calling thread, compared with the caller in the batch test.
  std::vector<float> a;
  float b0;
  std::uint64_t len;
  std::thread::id thread;
};
// Batch calls run on pool threads, so every access to g_calls from recording_f32 takes this lock.
std::mutex g_calls_lock;
std::vector<Call> g_calls;
// Added to every distance; a test sets it to 0 to make two points coincide.
float g_result = 1.0f;

// |a0 - b0| + g_result, recording every call; reads only a's elements and b's first.
float recording_f32(const float* a, const float* b, std::uint64_t len) {
  std::lock_guard lock(g_calls_lock);
  g_calls.push_back(
      {std::vector<float>(a, a + len), len == 0 ? 0.0f : b[0], len, std::this_thread::get_id()});
  // For example a0 = 4, b0 = 1 and g_result 1 give 4.0. With len 0 neither pointer is read.
  return len == 0 ? g_result : std::abs(a[0] - b[0]) + g_result;
}

class CallerDistance : public ::testing::Test {
 protected:
  // The handle is created before SetUp runs, so clearing here also drops any calls made while
  // creating it.
  void SetUp() override {
    g_calls.clear();
    g_result = 1.0f;
  }
  HnswApif32* h = init_hnsw_ptrdist_f32(16, 32, recording_f32);
  void TearDown() override { drop_hnsw_f32(h); }
};

// The first insert into an empty index calls nothing. The second passes the new vector first, then
// the stored point, then length 3. A search with a 1-element query passes length 1 in every call,
// and a null query of length 0 passes length 0, so the length always comes from the first
// argument.
TEST_F(CallerDistance, CallsPassNewVectorFirstThenStoredThenFirstLength) {
  const float first[3] = {1.0f, 2.0f, 3.0f};
  const float second[3] = {4.0f, 5.0f, 6.0f};
  insert_f32(h, 3, first, 1);
  EXPECT_TRUE(g_calls.empty());
  insert_f32(h, 3, second, 2);
  ASSERT_FALSE(g_calls.empty());
  EXPECT_EQ(g_calls[0].a, (std::vector<float>{4.0f, 5.0f, 6.0f}));
  EXPECT_EQ(g_calls[0].b0, 1.0f);
  EXPECT_EQ(g_calls[0].len, 3u);

  g_calls.clear();
  const float shorter[1] = {9.0f};
  NeighbourhoodApi* a = search_neighbours_f32(h, 1, shorter, 2, 8);
  ASSERT_FALSE(g_calls.empty());
  for (const Call& c : g_calls) EXPECT_EQ(c.len, 1u);
  free_answer(a);

  g_calls.clear();
  a = search_neighbours_f32(h, 0, nullptr, 2, 8);
  ASSERT_FALSE(g_calls.empty());
  for (const Call& c : g_calls) EXPECT_EQ(c.len, 0u);
  free_answer(a);
}

// Both points hold 1.0 and the second was inserted with g_result 0. During the search every call
// returns |1 - 1| + 1 = 1.0, and each call must write exactly one dist trace record showing the
// function's address and that value.
TEST_F(CallerDistance, OneTraceRecordPerCall) {
  const float v[2][1] = {{1.0f}, {2.0f}};
  insert_f32(h, 1, v[0], 1);
  g_result = 0.0f;
  insert_f32(h, 1, v[0], 3);  // distance 0 to the first point
  g_result = 1.0f;
  g_calls.clear();
  LogCapture log("velkan::core::index::navgraph::dist=trace");
  NeighbourhoodApi* a = search_neighbours_f32(h, 1, v[0], 2, 8);
  const std::string expected = "DistCFFI dist_function_ptr " +
                               debug_addr(reinterpret_cast<std::uintptr_t>(&recording_f32)) +
                               " returning 1.0 ";
  EXPECT_EQ(log.messages(), std::vector<std::string>(g_calls.size(), expected));
  EXPECT_FALSE(g_calls.empty());
  free_answer(a);
}

float zero_u32(const std::uint32_t*, const std::uint32_t*, std::uint64_t) { return 0.0f; }

// Distance 0 between every pair still yields a full answer of 10 records.
TEST(CallerDistanceZero, AFunctionReturningZeroWorks) {
  HnswApiu32* h = init_hnsw_ptrdist_u32(8, 32, zero_u32);
  std::vector<std::uint32_t> v(4, 1);
  for (std::uint64_t i = 0; i < 100; ++i) insert_u32(h, 4, v.data(), i);
  NeighbourhoodApi* a = search_neighbours_u32(h, 4, v.data(), 10, 20);
  ASSERT_EQ(a->nb_neighbours, 10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(a->neighbours[i].distance, 0.0f);
  free_answer(a);
  drop_hnsw_f32(h);
}

// A batch of one runs on the caller's thread. From two items on, every call comes from pool
// threads while the caller only waits, and no more threads appear than pool::num_threads().
// Searches follow the same rule: 400 queries run on the pool, one on the caller.
TEST_F(CallerDistance, BatchesCallFromPoolThreadsSingleBatchesFromTheCaller) {
  std::vector<std::vector<float>> vs;
  std::vector<const float*> ptrs;
  std::vector<std::uint64_t> ids;
  for (std::uint64_t i = 0; i < 400; ++i) vs.push_back({float(i), float(i % 7)});
  for (std::uint64_t i = 0; i < 400; ++i) {
    ptrs.push_back(vs[i].data());
    ids.push_back(i);
  }
  const std::thread::id caller = std::this_thread::get_id();
  auto threads = [] {
    std::set<std::thread::id> seen;
    for (const Call& c : g_calls) seen.insert(c.thread);
    return seen;
  };
  insert_f32(h, 2, vs[0].data(), 0);
  g_calls.clear();
  // Slices of ptrs and ids, so every vector goes in once: 0 alone, then 1, then 2 and 3, then 4 to
  // 399.
  parallel_insert_f32(h, 1, 2, &ptrs[1], &ids[1]);
  EXPECT_EQ(threads(), std::set<std::thread::id>{caller});

  // Two items already go to the pool; the caller only waits.
  g_calls.clear();
  parallel_insert_f32(h, 2, 2, &ptrs[2], &ids[2]);
  ASSERT_FALSE(g_calls.empty());
  EXPECT_FALSE(threads().contains(caller));

  g_calls.clear();
  parallel_insert_f32(h, 396, 2, &ptrs[4], &ids[4]);
  EXPECT_FALSE(threads().contains(caller));
  EXPECT_LE(threads().size(), pool::num_threads());

  g_calls.clear();
  NeighbourhoodBatchApi* b = parallel_search_neighbours_f32(h, 400, 2, ptrs.data(), 3, 16);
  EXPECT_FALSE(threads().contains(caller));
  free_batch(b);

  g_calls.clear();
  b = parallel_search_neighbours_f32(h, 1, 2, ptrs.data(), 3, 16);
  EXPECT_EQ(threads(), std::set<std::thread::id>{caller});
  free_batch(b);
}

float zero_i32(const std::int32_t*, const std::int32_t*, std::uint64_t) { return 0.0f; }
float zero_u16(const std::uint16_t*, const std::uint16_t*, std::uint64_t) { return 0.0f; }
float zero_u8(const std::uint8_t*, const std::uint8_t*, std::uint64_t) { return 0.0f; }

// Only creator records and hnsw distance records are kept. The pointer record appears for f32,
// u16, u32 and u8 but not for i32, which writes it at debug. The distance is named DistCFFI with
// the element type in angle brackets.
TEST(CallerDistanceCreators, RecordLevelsAndTypeNames) {
  LogCapture log(
      "velkan::core::index::navgraph::libext=info,velkan::core::index::navgraph::hnsw=info");
  auto ptr = [](auto f) {
    return "init_ hnsw_ptrdist: ptr  " + debug_addr(reinterpret_cast<std::uintptr_t>(f));
  };
  auto dist = [](const char* t) {
    return "Hnsw distance \"velkan::core::index::navgraph::dist::DistCFFI<" + std::string(t) +
           ">\"";
  };
  std::vector<void*> handles = {
      init_hnsw_ptrdist_f32(16, 32, recording_f32), init_hnsw_ptrdist_i32(16, 32, zero_i32),
      init_hnsw_ptrdist_u16(16, 32, zero_u16), init_hnsw_ptrdist_u32(16, 32, zero_u32),
      init_hnsw_ptrdist_u8(16, 32, zero_u8)};
  std::vector<std::string> got;
  for (const auto& m : log.messages()) {
    if (m.starts_with("init_") || m.starts_with("Hnsw distance")) got.push_back(m);
  }
  EXPECT_EQ(got, (std::vector<std::string>{ptr(&recording_f32), dist("f32"), dist("i32"),
                                           ptr(&zero_u16), dist("u16"), ptr(&zero_u32), dist("u32"),
                                           ptr(&zero_u8), dist("u8")}));
  // Handles of every element type are released through drop_hnsw_u16.
  for (void* h : handles) drop_hnsw_u16(h);
}

// A null function pointer gives no index for any element type.
TEST(CallerDistanceCreators, NullFunctionGivesNoIndex) {
  EXPECT_EQ(init_hnsw_ptrdist_f32(16, 32, nullptr), nullptr);
  EXPECT_EQ(init_hnsw_ptrdist_i32(16, 32, nullptr), nullptr);
  EXPECT_EQ(init_hnsw_ptrdist_u16(16, 32, nullptr), nullptr);
  EXPECT_EQ(init_hnsw_ptrdist_u32(16, 32, nullptr), nullptr);
  EXPECT_EQ(init_hnsw_ptrdist_u8(16, 32, nullptr), nullptr);
}

// The i32 creator writes its pointer record at debug, below the info capture of the test above.
TEST(CallerDistanceCreators, I32RecordIsDebug) {
  LogCapture log("velkan::core::index::navgraph::libext=debug");
  void* h = init_hnsw_ptrdist_i32(16, 32, zero_i32);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"init_ hnsw_ptrdist: ptr  " +
                                      debug_addr(reinterpret_cast<std::uintptr_t>(&zero_i32))}));
  drop_hnsw_f32(h);
}

}  // namespace
}  // namespace velkan
