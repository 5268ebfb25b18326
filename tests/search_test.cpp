/*
 * Tests the search over small hand-built graphs: the descent through upper layers, how k and ef
 * widen or trim the answer, empty and single-point indexes, batched parallel search against single
 * searches, the pool size read from environment variables, and what teardown logs and clears.
 * Points are placed and linked by hand with the fixture helpers and the entry point is set
 * explicitly, so every expected id and distance follows from one-coordinate positions. Tests that
 * count pool threads run in a fresh process so that no earlier pool is already running.
 */
#include <gtest/gtest.h>

#include "fresh_process.h"
#include "graph_fixture.h"
#include "log_capture.h"
#include "platform/worker_pool.h"

namespace velkan {
namespace {

using testing::link;
using testing::make_index;
using testing::place;
using testing::TestIndex;

// A one-element query, matching the one-coordinate points of the fixtures.
std::vector<float> q(float x) { return {x}; }

// Data ids in answer order, so one comparison checks both which points came back and their order.
std::vector<std::uint64_t> ids(const std::vector<Neighbour>& ns) {
  std::vector<std::uint64_t> out;
  for (const auto& n : ns) out.push_back(n.data_id);
  return out;
}

// Layer 1: top (x = 5) lists a (x = -1) and b (x = 1); layer 0 holds a line of points.
struct TwoLayers {
  std::unique_ptr<TestIndex> index = make_index();
  Point<float>* top;
  Point<float>* a;
  Point<float>* b;
  std::vector<Point<float>*> line;
  TwoLayers() {
    // Line points sit at x = -2.5, -1.5, ..., 2.5 with ids 100 to 105, and each lists only its
    // left and right neighbour on layer 0, so a layer-0 walk moves one step at a time.
    for (int i = 0; i < 6; ++i) line.push_back(place(*index, 0, {float(i) - 2.5f}, 100 + i));
    for (int i = 0; i < 6; ++i) {
      std::vector<Point<float>*> nb;
      if (i > 0) nb.push_back(line[i - 1]);
      if (i < 5) nb.push_back(line[i + 1]);
      link(line[i], 0, nb);
    }
    top = place(*index, 1, {5.0f}, 1);
    a = place(*index, 1, {-1.0f}, 2);
    b = place(*index, 1, {1.0f}, 3);
    link(top, 1, {a, b});
    // a enters the line at line[1] (x = -1.5) and b at line[4] (x = 1.5); no line point lists a or
    // b back.
    link(a, 0, {line[1]});
    link(b, 0, {line[4]});
    // The entry point is top, so every search starts on layer 1 at x = 5.
    index->point_indexation.check_entry_point(top);
  }
};

TEST(Search, EmptyIndexAnswersEmptyWithoutDistance) {
  auto index = make_index();
  EXPECT_TRUE(index->search(q(1.0f), 10, 10).empty());
  // The distance counter stays at zero: an empty index answers without measuring anything.
  EXPECT_EQ(*index->dist_obj.calls, 0);
}

TEST(Search, DescentTakesFirstOfEqualSmallestAndIgnoresTies) {
  TwoLayers g;
  // a and b are both at distance 1 from 0: the first listed (a) wins; layer 0 from a.
  auto res = g.index->search(q(0.0f), 1, 1);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].data_id, 2u);
  EXPECT_EQ(res[0].distance, 1.0f);
  EXPECT_EQ(res[0].p_id, (PointId{1, 1}));

  // Query 3: top is at 2 and a, b at 4 and 2: b ties the best distance and does not move it.
  auto from_top = g.index->search(q(3.0f), 1, 1);
  EXPECT_EQ(ids(from_top), (std::vector<std::uint64_t>{1}));
}

TEST(Search, KAndEfSearchInteraction) {
  TwoLayers g;
  // k of 0 gives no hits, yet the counter shows the descent and layer search still ran.
  EXPECT_TRUE(g.index->search(q(-1.4f), 0, 5).empty());
  EXPECT_GT(*g.index->dist_obj.calls, 0);  // the search ran all the same

  // ef_search below k: the width is k.
  auto three = g.index->search(q(-1.4f), 3, 1);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(ids(three), (std::vector<std::uint64_t>{101, 2, 102}));
  EXPECT_LE(three[0].distance, three[1].distance);
  EXPECT_LE(three[1].distance, three[2].distance);

  // ef_search above k: still k hits.
  EXPECT_EQ(g.index->search(q(-1.4f), 2, 8).size(), 2u);
  // Fewer reachable points than k: all of them, nearest first (a plus the six line points).
  auto all = g.index->search(q(-1.4f), 50, 50);
  EXPECT_EQ(all.size(), 7u);
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1].distance, all[i].distance);
}

TEST(Search, SinglePointIndex) {
  auto index = make_index();
  auto* p = place(*index, 0, {3.0f}, 42);
  index->point_indexation.check_entry_point(p);
  // An ef of 0 still returns the lone point; its distance 2 is the gap between 1 and 3.
  auto res = index->search(q(1.0f), 5, 0);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0], (Neighbour{42, 2.0f, PointId{0, 0}}));
}

TEST(Search, NoPointOnLayerZeroAnswersEmpty) {
  auto index = make_index();
  // The only point lives on layer 2, so nothing is left on layer 0 to answer with.
  auto* p = place(*index, 2, {3.0f}, 42);
  index->point_indexation.check_entry_point(p);
  EXPECT_TRUE(index->search(q(1.0f), 5, 5).empty());
}

TEST(ParallelSearch, AnswersInQueryOrderEqualToSingleSearches) {
  TwoLayers g;
  std::vector<std::vector<float>> queries;
  // Thirteen values from -3 to 3 in steps of 0.5 repeat through the batch, and each answer must
  // equal the single search for the query at the same position.
  for (int i = 0; i < 200; ++i) queries.push_back({float(i % 13) * 0.5f - 3.0f});
  queries.push_back({});                  // a query of another length
  queries.push_back({0.25f, 7.0f, 8.0f});  // and another
  queries.push_back(queries[0]);          // a repeated query
  std::vector<std::span<const float>> spans(queries.begin(), queries.end());
  auto answers = g.index->parallel_search(spans, 3, 4);
  ASSERT_EQ(answers.size(), queries.size());
  for (std::size_t i = 0; i < queries.size(); ++i) {
    EXPECT_EQ(answers[i], g.index->search(queries[i], 3, 4)) << i;
  }
}

TEST(ParallelSearch, EmptyBatchAnswersEmptyAndCreatesThePool) {
  // With the first size variable at 3, even an empty batch must start three pool threads; the
  // child reports threads_started_by's message, or its own if the batch gave answers.
  testing::expect_in_fresh_process([] {
    testing::set_pool_size_variables("3", nullptr);
    auto index = make_index();
    bool empty = false;
    std::string failure =
        testing::threads_started_by([&] { empty = index->parallel_search({}, 3, 3).empty(); }, 3);
    return empty ? failure : "an empty batch gave answers";
  });
  // Four queries against an index with no points each answer an empty list.
  auto index = make_index();
  EXPECT_TRUE(index->parallel_search({}, 3, 3).empty());
  std::vector<std::vector<float>> queries(4, std::vector<float>{1.0f});
  std::vector<std::span<const float>> spans(queries.begin(), queries.end());
  auto answers = index->parallel_search(spans, 3, 3);
  EXPECT_EQ(answers, std::vector<std::vector<Neighbour>>(4));
}

TEST(ParallelSearch, FailureOfOneQueryReachesTheCaller) {
  TwoLayers g;
  std::vector<std::vector<float>> queries(64, std::vector<float>{0.0f});
  // One NaN query among 64: the InvariantFailure it raises must come out of parallel_search.
  queries[40] = {std::numeric_limits<float>::quiet_NaN()};
  std::vector<std::span<const float>> spans(queries.begin(), queries.end());
  EXPECT_THROW(g.index->parallel_search(spans, 3, 3), InvariantFailure);
}

TEST(WorkerPool, SizeFromEnvironmentVariables) {
  // A positive first value wins; "0" or a missing first value defers to the second; the negative,
  // partly numeric and empty cases give 0.
  EXPECT_EQ(pool::threads_from_env("3", "5"), 3u);
  EXPECT_EQ(pool::threads_from_env(nullptr, "5"), 5u);
  EXPECT_EQ(pool::threads_from_env("0", "5"), 5u);
  EXPECT_EQ(pool::threads_from_env("-2", nullptr), 0u);
  EXPECT_EQ(pool::threads_from_env("4x", "z"), 0u);
  EXPECT_EQ(pool::threads_from_env("", ""), 0u);
}

TEST(Teardown, RecordsInOrderAndEveryListEmptied) {
  testing::LogCapture capture("trace");
  TwoLayers g;
  // A layer-3 point linked to top, with top linking back on layer 0, makes drop walk layers 0 to
  // 3.
  auto* high = place(*g.index, 3, {0.0f}, 7);
  link(high, 3, {g.top});
  link(g.top, 0, {high});
  g.index->point_indexation.check_entry_point(high);
  capture.clear();
  g.index->point_indexation.drop();
  std::vector<std::string> expected = {
      "entering PointIndexation drop", "clearing layer 0", "clearing layer 1",
      "clearing layer 2",              "clearing layer 3", "dropping layers ...",
      "clearing self.points_by_layer...", "exiting PointIndexation drop",
      " drop sys time(s) 0 cpu time 0"};
  // One "clearing layer" line per layer in ascending order, then every point is left with no
  // neighbour lists.
  EXPECT_EQ(capture.messages(), expected);
  for (const auto& layer : g.index->point_indexation.points_by_layer) {
    for (const auto& p : layer) EXPECT_EQ(p->nb_lists(), 0u);
  }
}

TEST(Teardown, EmptyIndexVisitsLayerZeroAndCreatesThePool) {
  // Also an index without any layer list, which has no layer to hand to the pool.
  for (std::uint64_t nb_layer : {16, 0}) {
    testing::expect_in_fresh_process([nb_layer] {
      testing::set_pool_size_variables(nullptr, "2");
      auto index = std::make_unique<TestIndex>(16, 100, nb_layer, 32, testing::CountingDist{});
      return testing::threads_started_by([&] { index.reset(); }, 2);
    });
  }
  testing::LogCapture capture("debug");
  {
    auto index = make_index();
    capture.clear();
  }
  // Without trace: no "clearing layer" line; timing line only with info enabled.
  std::vector<std::string> expected = {"entering PointIndexation drop",
                                       "clearing self.points_by_layer...",
                                       "exiting PointIndexation drop",
                                       " drop sys time(s) 0 cpu time 0"};
  EXPECT_EQ(capture.messages(), expected);
}

TEST(Teardown, NoTimingLineWithoutInfo) {
  testing::LogCapture capture("warn");
  { auto index = make_index(); }
  // At warn level teardown logs nothing at all.
  EXPECT_TRUE(capture.messages().empty());
}

}  // namespace
}  // namespace velkan

namespace velkan {
namespace {

TEST(Search, HugeWidthIsSafe) {
  auto index = testing::make_index();
  auto* p = testing::place(*index, 0, {3.0f}, 42);
  index->point_indexation.check_entry_point(p);
  // The largest k and ef must not overflow any size; the single point still comes back.
  auto res = index->search(std::vector<float>{1.0f}, UINT64_MAX, UINT64_MAX);
  EXPECT_EQ(res.size(), 1u);
}

}  // namespace
}  // namespace velkan
