/*
 * Tests the point store and the records it keeps. Points enter either through add_point, with a
 * layer given, or through generate_new_point, which draws the layer and returns the new count.
 * Each point gets a PointId of (layer, rank within that layer) and a seq by which store.point
 * finds its record again. Neighbour lists hold Links of (seq, distance), and get_neighborhood_id
 * turns them into Neighbours carrying the origin id and PointId. The entry point, the logging and
 * the Hnsw constructor's checks on its parameters are tested against the exact values and lines
 * they must produce.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "graph_fixture.h"
#include "log_capture.h"

namespace velkan {
namespace {

using testing::make_index;
using testing::place;

// PointId prints as (layer, rank), with a negative rank printed as it stands.
TEST(GraphRecords, PointIdTextAndNeighbourhoodCopy) {
  EXPECT_EQ(fmt::format("{}", PointId{0, -1}), "PointId(0, -1)");
  EXPECT_EQ(fmt::format("{}", PointId{15, 4096}), "PointId(15, 4096)");

  PointIndexation<float> store(16, 16, 0);
  // An empty vector still yields a record, and its rank 0 on layer 0 pushes the next layer-0
  // points to ranks 1 and 2.
  Point<float>* empty = store.add_point(std::span<const float>{}, 1, 0);
  EXPECT_EQ(empty->size(), 0u);
  EXPECT_TRUE(empty->values().empty());
  // One list per possible layer comes back whether or not the point has links there.
  auto lists = store.get_neighborhood_id(*empty);
  ASSERT_EQ(lists.size(), 16u);
  for (const auto& l : lists) EXPECT_TRUE(l.empty());

  std::vector<float> v{1.0f};
  Point<float>* a = store.add_point(v, 10, 0);  // PointId(0, 1)
  Point<float>* b = store.add_point(v, 11, 1);  // PointId(1, 0)
  Point<float>* c = store.add_point(v, 12, 0);  // PointId(0, 2)
  Point<float>* owner = store.add_point(v, 1, 2);
  // Links name neighbours by seq; get_neighborhood_id resolves each seq to its origin id and
  // PointId, e.g. a->seq with 0.5 becomes {10, 0.5, (0, 1)}.
  const Link l0[] = {{a->seq, 0.5f}, {b->seq, 0.75f}, {c->seq, 1.0f}};
  const Link l2[] = {{b->seq, 2.0f}};
  owner->neighbours_mut(0).assign(l0, 3);
  owner->neighbours_mut(2).assign(l2, 1);
  lists = store.get_neighborhood_id(*owner);
  ASSERT_EQ(lists.size(), 16u);
  EXPECT_EQ(lists[0],
            (std::vector<Neighbour>{{10, 0.5f, {0, 1}}, {11, 0.75f, {1, 0}}, {12, 1.0f, {0, 2}}}));
  EXPECT_EQ(lists[2], (std::vector<Neighbour>{{11, 2.0f, {1, 0}}}));
  for (int l : {1, 3, 15}) EXPECT_TRUE(lists[l].empty());
}

TEST(GraphRecords, ListsHoldWhatTheyAreGivenAndGiveItBack) {
  NeighbourList list;
  EXPECT_TRUE(list.empty());
  // One entry needs no storage of its own; more move it out and back as the list changes.
  list.push_back({7, 1.0f});
  // Trace: [7], then [3, 7], then [3, 7, 9], then [3, 4, 7, 9], matching seqs below.
  list.insert(0, {3, 0.5f});
  list.push_back({9, 2.0f});
  list.insert(1, {4, 0.75f});
  ASSERT_EQ(list.size(), 4u);
  const std::uint32_t seqs[] = {3, 4, 7, 9};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(list[i].seq, seqs[i]);
  // pop_back drops 9; assign then replaces the whole contents rather than appending.
  list.pop_back();
  const Link one[] = {{5, 0.25f}};
  list.assign(one, 1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].seq, 5u);
  EXPECT_EQ(list[0].dist_to_ref, 0.25f);
  list.release();
  EXPECT_TRUE(list.empty());
  std::vector<Link> many;
  for (std::uint32_t i = 0; i < 300; ++i) many.push_back({i, static_cast<float>(i)});
  // Growing past a large assign: 300 assigned, 300 appended at the end, so entry 299 is the last
  // assigned and 599 is 1000 + 299.
  list.assign(many.data(), many.size());
  for (std::uint32_t i = 0; i < 300; ++i) list.insert(list.size(), {1000 + i, 1000.0f});
  EXPECT_EQ(list.size(), 600u);
  EXPECT_EQ(list[299].seq, 299u);
  EXPECT_EQ(list[599].seq, 1299u);
}

TEST(GraphRecords, HeapAndSortOrder) {
  PointIndexation<float> store(16, 16, 0);
  std::vector<float> v{1.0f};
  Point<float>* p = store.add_point(v, 1, 0);
  std::vector<PointWithOrder<float>> heap;
  // heap_push and heap_pop keep a max-heap on dist_to_ref, so the farthest comes out first.
  for (float d : {0.5f, 2.0f, 1.0f}) heap_push(heap, {p, d});
  std::vector<float> popped;
  while (!heap.empty()) popped.push_back(heap_pop(heap).dist_to_ref);
  EXPECT_EQ(popped, (std::vector<float>{2.0f, 1.0f, 0.5f}));

  // With negative distances the largest, -0.5, still comes first.
  for (float d : {-0.5f, -2.0f, -1.0f}) heap_push(heap, {p, d});
  EXPECT_EQ(heap_pop(heap).dist_to_ref, -0.5f);

  std::vector<PointWithOrder<float>> list{{p, 3.0f}, {p, 1.0f}, {p, 2.0f}, {p, 1.0f}};
  // sort_by_dist orders by ascending distance, keeping duplicates.
  sort_by_dist(list);
  std::vector<float> sorted;
  for (const auto& e : list) sorted.push_back(e.dist_to_ref);
  EXPECT_EQ(sorted, (std::vector<float>{1.0f, 1.0f, 2.0f, 3.0f}));
}

TEST(GraphRecords, SortKeepsAnOrderedListAndSurvivesNan) {
  PointIndexation<float> store(16, 16, 0);
  std::vector<float> v{1.0f};
  Point<float>* a = store.add_point(v, 1, 0);
  Point<float>* b = store.add_point(v, 2, 0);
  // b comes first among the 1.0 entries and must stay first after the sort.
  std::vector<PointWithOrder<float>> list{{b, 1.0f}, {a, 1.0f}, {a, 2.0f}};
  sort_by_dist(list);
  EXPECT_EQ(list[0].point, b);  // equal distances keep their order in an ordered list
  std::vector<PointWithOrder<float>> odd{{a, std::nanf("")}, {a, 3.0f}, {b, 1.0f}};
  // The NaN entry must end last: 1.0, 3.0, then NaN.
  sort_by_dist(odd);
  EXPECT_EQ(odd[0].dist_to_ref, 1.0f);
  EXPECT_TRUE(std::isnan(odd[2].dist_to_ref));
}

TEST(PointStore, Reservations) {
  // Exact reservations per layer for 10 expected points over 4 layers; a count of zero reserves
  // nothing on any layer.
  EXPECT_EQ(layer_reservation(10, 0, 4), 13u);
  EXPECT_EQ(layer_reservation(10, 1, 4), 13u);
  EXPECT_EQ(layer_reservation(10, 2, 4), 14u);
  EXPECT_EQ(layer_reservation(10, 3, 4), 15u);
  EXPECT_EQ(layer_reservation(0, 3, 4), 0u);
  // Expected sizes near 2^64 clamp instead of converting an out-of-range double.
  // volatile keeps the compiler from folding the conversion at build time.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  volatile std::uint64_t huge_count = kMax;
  EXPECT_EQ(layer_reservation(huge_count, 0, 16), kMax);
  EXPECT_EQ(layer_reservation(huge_count, 15, 16), kMax);
  EXPECT_EQ(layer_reservation(huge_count / 4 + 1, 0, 16), 4899916394579099648u);
  // Building a store with the huge count must not fail, and the store starts empty.
  PointIndexation<float> huge(16, 16, huge_count);
  EXPECT_EQ(huge.get_nb_point(), 0u);
  PointIndexation<float> store(16, 4, 10);
  // Layer 3 is reserved at least layer_reservation(10, 3, 4), that is 15.
  EXPECT_GE(store.points_by_layer[3].capacity(), 15u);
  EXPECT_EQ(store.get_nb_point(), 0u);
  // Before any point there is no entry point and the data dimension is 0.
  EXPECT_EQ(store.entry_point(), nullptr);
  EXPECT_EQ(store.get_data_dimension(), 0u);
}

TEST(PointStore, DenseRanksPerLayerAndCounter) {
  // max_nb_connection 1 draws every level uniformly, so several layers fill.
  PointIndexation<float> store(1, 4, 0);
  std::vector<float> v{1.0f, 2.0f};
  for (std::uint64_t i = 0; i < 200; ++i) {
    // The returned count is the number of points after this one, so i + 1.
    auto [p, n] = store.generate_new_point(v, i);
    EXPECT_EQ(n, i + 1);
    EXPECT_EQ(p->origin_id, i);
  }
  std::size_t total = 0;
  for (std::size_t l = 0; l < 4; ++l) {
    const auto& layer = store.points_by_layer[l];
    EXPECT_FALSE(layer.empty());
    for (std::size_t r = 0; r < layer.size(); ++r) {
      // Ranks are dense: the r-th point of layer l carries PointId(l, r).
      EXPECT_EQ(layer[r]->p_id, (PointId{std::uint8_t(l), std::int32_t(r)}));
      // Sixteen lists come back even though this store has only four layers.
      EXPECT_EQ(store.get_neighborhood_id(*layer[r]).size(), 16u);
    }
    total += layer.size();
  }
  EXPECT_EQ(total, 200u);
}

// Records share one size, set by the first vector; longer vectors are kept apart. Every point
// is found again by its number across chunks and keeps its own vector, whatever its length.
TEST(PointStore, EveryRecordKeepsItsVectorWhateverItsLength) {
  PointIndexation<float> store(16, 4, 0);
  // The first length, 2, sets the record size; 0 and 1 fit within it, and 16, 17, 1000 and 64 do
  // not.
  const std::size_t lengths[] = {2, 0, 16, 17, 1000, 1, 64};
  std::vector<std::pair<Point<float>*, std::vector<float>>> made;
  for (std::uint64_t i = 0; i < 300; ++i) {
    std::vector<float> v(lengths[i % std::size(lengths)]);
    // Each element differs per point and position, so a vector stored in the wrong place shows.
    for (std::size_t k = 0; k < v.size(); ++k) v[k] = float(i) + float(k) / 1024.0f;
    made.emplace_back(store.add_point(v, i, 0), std::move(v));
  }
  for (const auto& [p, v] : made) {
    SCOPED_TRACE(p->origin_id);
    // Each record is found again by its seq, and both the record and its values start on a 64-byte
    // boundary.
    EXPECT_EQ(store.point(p->seq), p);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p->values().data()) % 64, 0u);
    EXPECT_TRUE(std::ranges::equal(p->values(), v));
  }
}

// A chunk is records and, beside them, list hints; when the hints cannot be allocated the
// insertion fails and leaves no chunk behind, so the next one makes the chunk whole.
TEST(PointStore, ChunkWithoutItsHintsIsNeverLeftBehind) {
  using Table = PointTable<Point<float>, Link>;
  PointStoreParts<float> parts;
  const std::vector<float> v{1.0f, 2.0f, 3.0f};
  auto* const saved = Table::hint_allocator;
  // hint_allocator is static and shared by every table, so the failing allocator is put back
  // before any other call.
  Table::hint_allocator = [](std::size_t) -> void* { return nullptr; };
  EXPECT_THROW(parts.make_point(v, 1, PointId{0, 0}), std::bad_alloc);
  Table::hint_allocator = saved;
  Point<float>* p = parts.make_point(v, 2, PointId{0, 0});
  // The failed insertion used up no seq: the next point still gets 0.
  EXPECT_EQ(p->seq, 0u);
  EXPECT_TRUE(std::ranges::equal(p->values(), v));
  // A fresh point's list0 hint stays null until set_list0 stores one.
  EXPECT_EQ(parts.table.list0(p->seq), nullptr);
  parts.table.set_list0(p->seq, p->list0.data());
  p->~Point();
}

TEST(PointStore, ProgressLineEveryFiftyThousandPoints) {
  PointIndexation<float> store(16, 16, 0);
  std::vector<float> v;
  // The whole run is captured, in three parts: the line comes with the 50,000th point only.
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 49999; ++i) store.generate_new_point(v, i);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ::testing::internal::CaptureStdout();
  store.generate_new_point(v, 49999);
  // The line comes exactly at 50,000 points; the 50,001st prints nothing.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), " setting number of points 50000 \n");
  ::testing::internal::CaptureStdout();
  store.generate_new_point(v, 50000);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(PointStore, CreationTraceRecords) {
  testing::LogCapture capture("trace");
  PointIndexation<float> store(0, 16, 0);  // max_nb_connection 0 draws level 0 only
  std::vector<float> v{1.0f};
  store.generate_new_point(v, 5);
  EXPECT_EQ(capture.messages("TRACE"),
            (std::vector<std::string>{"definitive pushing of point PointId(0, 0)",
                                      " setting number of points RwLock { data: 1 } "}));
  // While nb_point_lock is held exclusively, nb_point_debug shows the lock as locked instead of
  // the count.
  std::unique_lock held(store.nb_point_lock);
  EXPECT_EQ(store.nb_point_debug(), "RwLock { data: <locked> }");
}

TEST(PointStore, EntryPointRules) {
  testing::LogCapture capture("debug");
  auto index = make_index();
  auto& store = index->point_indexation;
  auto* first = place(*index, 2, {1.0f, 2.0f, 3.0f}, 1);
  auto* same = place(*index, 2, {1.0f}, 2);
  auto* higher = place(*index, 3, {1.0f}, 3);
  auto* lower = place(*index, 0, {1.0f}, 4);
  // Drops whatever placing logged, so the expected lines come from check_entry_point alone.
  capture.clear();
  store.check_entry_point(first);
  // The first point checked becomes the entry point, and the data dimension is taken from its
  // vector, 3 here.
  EXPECT_EQ(store.entry_point(), first);
  EXPECT_EQ(store.get_data_dimension(), 3u);
  store.check_entry_point(same);
  // A point on the entry point's level or below leaves it in place.
  store.check_entry_point(lower);
  EXPECT_EQ(store.entry_point(), first);
  store.check_entry_point(higher);
  // A higher level replaces the entry point, and the dimension follows the new one's vector, 1
  // here.
  EXPECT_EQ(store.entry_point(), higher);
  EXPECT_EQ(store.get_data_dimension(), 1u);
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"Hnsw  , inserting  entry point PointId(2, 0) ",
                                      "Hnsw  , inserting  entry point PointId(3, 0) ",
                                      "\n PointIndexation insert setting max level from 2 to 3"}));
}

TEST(IndexConstruction, LayersReducedAndParametersLogged) {
  testing::LogCapture capture("info");
  // A request for 40 layers is cut down to 16, and the parameters are logged in this order.
  Hnsw<float, testing::CountingDist> index(24, 10000, 40, 400, {});
  EXPECT_EQ(index.nb_layer, 16u);
  EXPECT_EQ(index.point_indexation.points_by_layer.size(), 16u);
  EXPECT_FALSE(index.extend_candidates);
  EXPECT_FALSE(index.keep_discarded);
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{
                "Hnsw max_nb_connection 24", "Hnsw nb elements 10000", "Hnsw ef_construction 400",
                "Hnsw distance \"velkan::core::index::navgraph::dist::Counting\"",
                "Hnsw extend candidates false"}));
  // Three layers stay three, both in the index and in its level generator.
  Hnsw<float, testing::CountingDist> three(16, 0, 3, 0, {});
  EXPECT_EQ(three.nb_layer, 3u);
  EXPECT_EQ(three.point_indexation.layer_generator.nb_layer(), 3u);
  Hnsw<float, testing::CountingDist> full(256, 0, 16, 0, {});
  // 256 connections is the largest value still accepted.
  EXPECT_EQ(full.max_nb_connection, 256u);
}

TEST(IndexConstructionDeathTest, MoreThan256NeighboursEndsTheProcess) {
  EXPECT_EXIT(
      {
        ::dup2(2, 1);  // the line goes to standard output; let the death test see it
        testing::TestIndex index(257, 10, 16, 10, {});
      },
      ::testing::ExitedWithCode(1), "^error max_nb_connection must be less equal than 256\n$");
}

}  // namespace
}  // namespace velkan
