#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "graph_fixture.h"
#include "log_capture.h"

namespace velkan {
namespace {

using testing::CountingDist;
using testing::link;
using testing::make_index;
using testing::place;
using testing::TestIndex;

std::vector<std::uint64_t> sorted_ids(TestIndex::Heap heap) {
  heap_into_sorted(heap);
  std::vector<std::uint64_t> ids;
  for (const auto& e : heap) ids.push_back(e.point->origin_id);
  return ids;
}

std::vector<float> q(float x) { return {x}; }

// A chain 0 - 1 - 2 - 3 - 4 on layer 0 (point i at x = i, id i).
struct Chain {
  std::unique_ptr<TestIndex> index = make_index();
  std::vector<Point<float>*> pts;
  Chain() {
    for (int i = 0; i < 5; ++i) pts.push_back(place(*index, 0, {float(i)}, i));
    for (int i = 0; i < 5; ++i) {
      std::vector<Point<float>*> nb;
      if (i > 0) nb.push_back(pts[i - 1]);
      if (i < 4) nb.push_back(pts[i + 1]);
      link(pts[i], 0, nb);
    }
  }
};

TEST(SearchLayer, WidthZeroBehavesAsOneAndWidthOneIsAGreedyWalk) {
  Chain g;
  for (std::uint64_t ef : {0u, 1u}) {
    auto res = g.index->search_layer(q(3.2f), g.pts[0], ef, 0);
    ASSERT_EQ(res.size(), 1u) << ef;
    EXPECT_EQ(res[0].point->origin_id, 3u);
    EXPECT_FLOAT_EQ(res[0].dist_to_ref, 0.2f);
  }
  auto wide = g.index->search_layer(q(3.2f), g.pts[0], 10, 0);
  EXPECT_EQ(sorted_ids(wide), (std::vector<std::uint64_t>{3, 4, 2, 1, 0}));
}

TEST(SearchLayer, LayerWithoutOwnPointsIsEmptyEvenWhenLinked) {
  auto index = make_index();
  auto* a = place(*index, 1, {0.0f}, 1);
  auto* b = place(*index, 1, {1.0f}, 2);
  link(a, 0, {b});
  link(b, 0, {a});
  auto res = index->search_layer(q(0.5f), a, 5, 0);
  EXPECT_TRUE(res.empty());
  EXPECT_EQ(*index->dist_obj.calls, 0);
  EXPECT_EQ(index->search_layer(q(0.5f), a, 5, 1).size(), 1u);
}

TEST(SearchLayer, NegativeRankEntryAnswersEmptyWithoutDistance) {
  auto index = make_index();
  place(*index, 0, {0.0f}, 1);
  Point<float> outsider(std::vector<float>{1.0f}, 9, PointId{0, -1});
  EXPECT_TRUE(index->search_layer(q(0.0f), &outsider, 3, 0).empty());
  EXPECT_EQ(*index->dist_obj.calls, 0);
}

TEST(SearchLayer, TieWithFarthestIsRejectedOnceAndNeverReevaluated) {
  auto index = make_index();
  auto* ep = place(*index, 0, {1.0f}, 0);
  auto* tie = place(*index, 0, {-1.0f}, 1);
  auto* nearer = place(*index, 0, {0.5f}, 2);
  link(ep, 0, {tie, nearer});
  link(nearer, 0, {tie});
  auto res = index->search_layer(q(0.0f), ep, 1, 0);
  EXPECT_EQ(sorted_ids(res), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(*index->dist_obj.calls, 3);  // ep, tie, nearer: tie once only
}

TEST(SearchLayer, CandidateAtFarthestDistanceIsStillExpanded) {
  auto index = make_index();
  auto* ep = place(*index, 0, {1.0f}, 0);
  auto* twin = place(*index, 0, {-1.0f}, 1);
  auto* beyond = place(*index, 0, {0.1f}, 2);
  link(ep, 0, {twin});
  link(twin, 0, {beyond});
  auto ids = sorted_ids(index->search_layer(q(0.0f), ep, 2, 0));
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], 2u);
}

TEST(SearchLayer, RepeatedAndSelfEntriesAreEvaluatedOnce) {
  auto index = make_index();
  auto* ep = place(*index, 0, {0.0f}, 0);
  auto* a = place(*index, 0, {1.0f}, 1);
  link(ep, 0, {a, a, ep});
  link(a, 0, {ep, a});
  auto ids = sorted_ids(index->search_layer(q(0.0f), ep, 5, 0));
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(*index->dist_obj.calls, 2);
}

TEST(SearchLayer, ZeroDistancePassesTheChecks) {
  auto index = make_index();
  auto* ep = place(*index, 0, {2.0f}, 0);
  auto* dup = place(*index, 0, {0.0f}, 1);
  link(ep, 0, {dup});
  auto res = index->search_layer(q(0.0f), ep, 1, 0);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].point, dup);
  EXPECT_EQ(res[0].dist_to_ref, 0.0f);
}

// A distance that keeps the sign: b - a.
struct SignedDist {
  static constexpr std::string_view type_name = "velkan::core::index::navgraph::dist::Signed";
  float eval(std::span<const float> a, std::span<const float> b) const { return b[0] - a[0]; }
};

TEST(SearchLayer, NegativeOrNanDistancesFailTheChecks) {
  struct Case {
    float ep_x, other_x;
    std::uint64_t ef;
    const char* text;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const Case& c : {Case{-1.0f, 5.0f, 1, "assertion failed: f_pt.dist_to_ref >= 0."},
                        Case{nan, 5.0f, 1, "assertion failed: f_pt.dist_to_ref >= 0."},
                        Case{1.0f, -1.0f, 2, "assertion failed: c.dist_to_ref <= 0."}}) {
    Hnsw<float, SignedDist> index(16, 10, 16, 10, SignedDist{});
    auto* ep = place(index, 0, {c.ep_x}, 0);
    auto* other = place(index, 0, {c.other_x}, 1);
    link(ep, 0, {other});
    try {
      index.search_layer(q(0.0f), ep, c.ef, 0);
      ADD_FAILURE() << "no check failed for " << c.text;
    } catch (const InvariantFailure& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST(SearchLayer, TraceRecordsInOrder) {
  testing::LogCapture capture("trace");
  auto index = make_index();
  auto* ep = place(*index, 0, {1.0f}, 0);
  auto* a = place(*index, 0, {0.5f}, 1);
  auto* far = place(*index, 0, {9.0f}, 2);
  link(ep, 0, {a, far});
  link(a, 0, {ep});
  capture.clear();
  index->search_layer(q(0.0f), ep, 1, 0);
  std::vector<std::string> expected = {
      "entering search_layer with entry_point_id PointId(0, 0) layer : 0 ef 1 ",
      "       distance to entry point: 1.0 ",
      "comparaing c : 1.0 f : 1.0",
      "       search_layer, PointId(0, 0) has  nb neighbours  : 2 ",
      "             visited insertion PointId(0, 1)",
      "                inserting new candidate PointId(0, 1)",
      "             visited insertion PointId(0, 2)",
      "comparaing c : 0.5 f : 0.5",
      "       search_layer, PointId(0, 1) has  nb neighbours  : 1 ",
      "return from search_layer, nb points : 1",
  };
  EXPECT_EQ(capture.messages(), expected);

}

TEST(SearchLayer, FastReturnRecord) {
  testing::LogCapture capture("trace");
  auto index = make_index();
  auto* ep = place(*index, 0, {1.0f}, 0);
  auto* b = place(*index, 0, {0.8f}, 1);
  auto* a = place(*index, 0, {0.5f}, 2);
  link(ep, 0, {b, a});
  auto res = index->search_layer(q(0.0f), ep, 1, 0);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].point, a);
  EXPECT_EQ(capture.messages().back(),
            "fast return from search_layer, nb points : 1 \n \t c PointId(0, 1) \n \t f "
            "PointId(0, 2) dists: 0.8  0.5");
}

TEST(SearchLayer, EmptyLayerAndNegativeRankRecords) {
  testing::LogCapture capture("trace");
  auto index = make_index();
  auto* top = place(*index, 2, {0.0f}, 0);
  index->search_layer(q(0.0f), top, 3, 0);
  EXPECT_EQ(capture.messages().back(), "search layer 0, empty layer");
  Point<float> outsider(std::vector<float>{1.0f}, 9, PointId{2, -3});
  index->search_layer(q(0.0f), &outsider, 3, 2);
  EXPECT_EQ(capture.messages().back(), "search layer negative point id : PointId(2, -3)");
}

}  // namespace
}  // namespace velkan

namespace velkan {
namespace {

TEST(SearchLayer, PointsWithoutDenseNumberAreVisitedOnceAll) {
  auto index = testing::make_index();
  testing::place(*index, 0, {50.0f}, 0);  // layer 0 is not empty
  std::vector<float> v0{0.0f}, v1{1.0f}, v2{2.0f};
  Point<float> a(v0, 1, {0, 5}), b(v1, 2, {0, 6}), c(v2, 3, {0, 7});
  testing::link(&a, 0, {&b, &c, &a});
  testing::link(&b, 0, {&a, &c});
  testing::link(&c, 0, {&b, &a});
  auto res = index->search_layer(std::vector<float>{0.0f}, &a, 10, 0);
  EXPECT_EQ(res.size(), 3u);
  EXPECT_EQ(*index->dist_obj.calls, 3);
}

}  // namespace
}  // namespace velkan
