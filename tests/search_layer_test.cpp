/*
 * Tests search_layer, the best-first search of one layer from an entry point with a result width
 * ef, against exact results and counts of distance evaluations. A typed suite runs the same graph
 * rules through the plain counting distance and through counted L1 and L2, whose faster forms must
 * give bit-identical distances. Small graphs are built with place and link, and expected distances
 * are recomputed through plain eval. Further tests cover layers the entry point does not belong
 * to, negative ranks, the checks on negative or NaN distances, and the exact trace lines in their
 * order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/index/navgraph/dist/dist_l1.h"
#include "core/index/navgraph/dist/dist_l2.h"
#include "dist_test_util.h"
#include "graph_fixture.h"
#include "log_capture.h"

namespace velkan {
namespace {

using testing::bits;
using testing::Counted;
using testing::CountingDist;
using testing::link;
using testing::make_index;
using testing::place;

// A one-element query, for indexes whose points are one-element vectors.
std::vector<float> q(float x) { return {x}; }

// The rules of the search, through the plain test distance and through the built-in distances
// with their faster forms (four neighbours measured side by side, sums abandoned once they pass
// the farthest result). Points are nine-element vectors: the position x first and last, and
// between them one middle shared by every point and query. All three distances then grow with
// |x - y| alone, and a built-in sum reaches only half its value in the first four elements.
template <class D>
class SearchLayerRules : public ::testing::Test {
 protected:
  using Index = Hnsw<float, D>;
  // A fresh index per test, so the distance-call count starts at zero.
  std::unique_ptr<Index> index = std::make_unique<Index>(16, 100, 16, 32, D{});

  static std::vector<float> at(float x) {
    return {x, 0.25f, -3.0f, 7.0f, 1.5f, 2.0f, -0.5f, 9.0f, x};
  }
  // Ids 0, 1, 2, ... in the order of creation.
  Point<float>* put(float x) {
    // xs keeps each position so that expected can recompute distances; a point's id is its index
    // in xs.
    xs.push_back(x);
    return place(*index, 0, at(x), xs.size() - 1);
  }
  typename Index::Heap search(float x, Point<float>* ep, std::uint64_t ef) {
    return index->search_layer(at(x), ep, ef, 0);
  }
  // The count of distance evaluations made through the index's distance object.
  int calls() const { return *index->dist_obj.calls; }

  // The answer sorted, as (id, distance bits); and what the plain distance gives for the
  // points with these ids (ids are the order of creation).
  std::vector<std::pair<std::uint64_t, std::uint32_t>> answer(typename Index::Heap heap) {
    heap_into_sorted(heap);
    std::vector<std::pair<std::uint64_t, std::uint32_t>> out;
    // Distances are kept as bit patterns, so a faster form that differs from plain eval by even
    // one bit fails.
    for (const auto& e : heap) out.emplace_back(e.point->origin_id, bits(e.dist_to_ref));
    return out;
  }
  std::vector<std::pair<std::uint64_t, std::uint32_t>> expected(float q,
                                                                std::vector<std::uint64_t> ids) {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> out;
    for (std::uint64_t id : ids) {
      const std::vector<float> a = at(q), b = at(xs[id]);
      // A fresh D evaluated on whole vectors gives the plain reference value.
      out.emplace_back(id, bits(D{}.eval(std::span<const float>(a), std::span<const float>(b))));
    }
    return out;
  }

  std::vector<float> xs;
};

using RuleDistances = ::testing::Types<CountingDist, Counted<DistL1>, Counted<DistL2>>;
TYPED_TEST_SUITE(SearchLayerRules, RuleDistances);

TYPED_TEST(SearchLayerRules, WidthZeroBehavesAsOneAndWidthOneIsAGreedyWalk) {
  // A chain 0 - 1 - 2 - 3 - 4 (point i at x = i, id i).
  std::vector<Point<float>*> pts;
  for (int i = 0; i < 5; ++i) pts.push_back(this->put(float(i)));
  for (int i = 0; i < 5; ++i) {
    std::vector<Point<float>*> nb;
    if (i > 0) nb.push_back(pts[i - 1]);
    if (i < 4) nb.push_back(pts[i + 1]);
    link(pts[i], 0, nb);
  }
  for (std::uint64_t ef : {0u, 1u}) {
    // From 0 the walk moves along the chain to 3, at 0.25, and stops, because 4 is at 0.75; a
    // width of 0 gives the same one result.
    EXPECT_EQ(this->answer(this->search(3.25f, pts[0], ef)), this->expected(3.25f, {3})) << ef;
  }
  // Width 10 holds all five, sorted by distance: 0.25, 0.75, 1.25, 2.25, 3.25.
  EXPECT_EQ(this->answer(this->search(3.25f, pts[0], 10)), this->expected(3.25f, {3, 4, 2, 1, 0}));
}

TYPED_TEST(SearchLayerRules, TieWithFarthestIsRejectedOnceAndNeverReevaluated) {
  auto* ep = this->put(1.0f);
  auto* near = this->put(0.5f);
  auto* tie = this->put(-0.5f);
  auto* far = this->put(5.0f);
  auto* farther = this->put(6.0f);
  auto* twin = this->put(-0.5f);
  // Four measured side by side from ep, then one alone from near; both ties come after near
  // has replaced ep as the one result, and are refused.
  link(ep, 0, {near, tie, far, farther});
  link(near, 0, {tie, far, twin});
  // tie and twin, at 0.5, equal near's distance, so near (id 1), found first, stays the result.
  EXPECT_EQ(this->answer(this->search(0.0f, ep, 1)), this->expected(0.0f, {1}));
  // The six calls are ep, its four neighbours, and twin; tie and far are not measured again from
  // near.
  EXPECT_EQ(this->calls(), 6);  // each point once
}

TYPED_TEST(SearchLayerRules, CandidateAtFarthestDistanceIsStillExpanded) {
  auto* ep = this->put(1.0f);
  auto* twin = this->put(-1.0f);
  auto* beyond = this->put(0.125f);
  link(ep, 0, {twin});
  link(twin, 0, {beyond});
  // twin, at distance 1, equals the farthest result, yet it is expanded and so reaches beyond (id
  // 2) at 0.125, which comes out nearest.
  const auto res = this->answer(this->search(0.0f, ep, 2));
  ASSERT_EQ(res.size(), 2u);
  EXPECT_EQ(res[0], this->expected(0.0f, {2})[0]);
}

TYPED_TEST(SearchLayerRules, RepeatedAndSelfEntriesAreEvaluatedOnce) {
  auto* ep = this->put(0.0f);
  auto* a = this->put(1.0f);
  auto* b = this->put(2.0f);
  auto* c = this->put(3.0f);
  auto* d = this->put(4.0f);
  link(ep, 0, {a, a, ep, b, c, b, d});
  link(a, 0, {ep, a, b});
  EXPECT_EQ(this->answer(this->search(0.0f, ep, 10)), this->expected(0.0f, {0, 1, 2, 3, 4}));
  // Repeats and self-links cost nothing: five distinct points, five evaluations.
  EXPECT_EQ(this->calls(), 5);
}

TYPED_TEST(SearchLayerRules, ZeroDistancePassesTheChecks) {
  auto* ep = this->put(2.0f);
  link(ep, 0, {this->put(0.0f), this->put(5.0f), this->put(6.0f), this->put(7.0f)});
  const auto res = this->answer(this->search(0.0f, ep, 1));
  EXPECT_EQ(res, this->expected(0.0f, {1}));
  // The zero distance is +0.0 in the result.
  EXPECT_EQ(res[0].second, bits(0.0f));
}

TEST(SearchLayer, LayerWithoutOwnPointsIsEmptyEvenWhenLinked) {
  auto index = make_index();
  auto* a = place(*index, 1, {0.0f}, 1);
  auto* b = place(*index, 1, {1.0f}, 2);
  link(a, 0, {b});
  link(b, 0, {a});
  // a and b are on layer 1 only, so a search of layer 0 finds nothing and measures nothing,
  // despite their layer-0 links.
  auto res = index->search_layer(q(0.5f), a, 5, 0);
  EXPECT_TRUE(res.empty());
  EXPECT_EQ(*index->dist_obj.calls, 0);
  // On layer 1 the entry has no links, so it alone comes back.
  EXPECT_EQ(index->search_layer(q(0.5f), a, 5, 1).size(), 1u);
}

TEST(SearchLayer, NegativeRankEntryAnswersEmptyWithoutDistance) {
  auto index = make_index();
  place(*index, 0, {0.0f}, 1);
  Point<float>* outsider = place(*index, 0, {1.0f}, 9);
  // A negative rank ends the search before any distance is measured.
  outsider->p_id.rank = -1;
  EXPECT_TRUE(index->search_layer(q(0.0f), outsider, 3, 0).empty());
  EXPECT_EQ(*index->dist_obj.calls, 0);
}

// A distance that keeps the sign: b - a.
struct SignedDist {
  static constexpr std::string_view type_name = "velkan::core::index::navgraph::dist::Signed";
  // Measured from the query at 0, a point at x gets distance x, which can be negative or NaN.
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
      // The exception carries the failed check's text.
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
  // Only the search's own lines are compared, not those from placing.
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
  // a replaces b, which had replaced ep; the next candidate, b at 0.8, is farther than the result
  // a at 0.5, so the search returns early and the record names both.
  EXPECT_EQ(capture.messages().back(),
            "fast return from search_layer, nb points : 1 \n \t c PointId(0, 1) \n \t f "
            "PointId(0, 2) dists: 0.8  0.5");
}

TEST(SearchLayer, EmptyLayerAndNegativeRankRecords) {
  testing::LogCapture capture("trace");
  auto index = make_index();
  auto* top = place(*index, 2, {0.0f}, 0);
  index->search_layer(q(0.0f), top, 3, 0);
  // The top point's layer 2 has points, but layer 0 has none.
  EXPECT_EQ(capture.messages().back(), "search layer 0, empty layer");
  Point<float>* outsider = place(*index, 2, {1.0f}, 9);
  outsider->p_id.rank = -3;
  index->search_layer(q(0.0f), outsider, 3, 2);
  EXPECT_EQ(capture.messages().back(), "search layer negative point id : PointId(2, -3)");
}

}  // namespace
}  // namespace velkan

namespace velkan {
namespace {

TEST(SearchLayer, PointsNamedByManyListsAreVisitedOnce) {
  auto index = testing::make_index();
  testing::place(*index, 0, {50.0f}, 0);
  auto* a = testing::place(*index, 0, {0.0f}, 1);
  auto* b = testing::place(*index, 0, {1.0f}, 2);
  auto* c = testing::place(*index, 0, {2.0f}, 3);
  // Each of a, b and c appears in several lists, a even in its own.
  testing::link(a, 0, {b, c, a});
  testing::link(b, 0, {a, c});
  testing::link(c, 0, {b, a});
  auto res = index->search_layer(std::vector<float>{0.0f}, a, 10, 0);
  EXPECT_EQ(res.size(), 3u);
  // Three calls and three results; the point at 50 is linked from nowhere and never reached.
  EXPECT_EQ(*index->dist_obj.calls, 3);
}

}  // namespace
}  // namespace velkan
