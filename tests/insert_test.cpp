/*
 * Tests how Hnsw inserts points, and its two helpers: neighbour selection and reverse linking. All
 * points are one-dimensional and are measured by the counting distance. Some tests go through
 * insert with a forced level. Others place points directly and set their lists by hand. Each test
 * then checks the stored lists by PointId (layer, rank), the entry point, how many distances were
 * evaluated, and the trace messages or standard output. Many expectations compare exact log texts,
 * so changing a message in the index breaks them. Selection builds a candidate heap around a query
 * at 0 and reports which candidates were selected.
 */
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

// Wraps a scalar in a one-element vector, since CountingDist reads only the first element.
std::vector<float> v(float x) { return {x}; }

using testing::ids_of;

// Sets a stored list: (point, distance) entries in the order given.
void set_list(Point<float>* owner, std::size_t layer,
              std::vector<std::pair<Point<float>*, float>> entries) {
  // Unlike link, this takes no neighbourhood lock and stores the given distances, so a test can
  // control which entry counts as the farthest.
  std::vector<Link> links;
  for (const auto& [p, d] : entries) links.push_back(Link{p->seq, d});
  owner->neighbours_mut(layer).assign(links.data(), links.size());
}

// Reads points_by_layer directly: the layer picks the per-layer vector and the rank picks the
// position. For example, {0, 1} is the second point placed at level 0.
Point<float>* point_at(TestIndex& index, PointId id) {
  return index.point_indexation.points_by_layer[id.layer][id.rank];
}

// The first insert has nothing to search against. The point becomes the entry point with empty
// lists and zero distance calls, and no "exiting insert" message is logged.
TEST(Insert, FirstPointBecomesEntryPointWithoutDistance) {
  testing::LogCapture capture("trace");
  auto index = make_index();
  index->insert(v(1.0f), 7);
  auto* ep = index->point_indexation.entry_point();
  ASSERT_NE(ep, nullptr);
  EXPECT_EQ(ep->origin_id, 7u);
  EXPECT_EQ(index->point_indexation.get_nb_point(), 1u);
  for (std::size_t l = 0; l < NB_MAX_LAYER; ++l) EXPECT_TRUE(ep->neighbours(l).empty());
  EXPECT_EQ(*index->dist_obj.calls, 0);
  for (const auto& m : capture.messages())
    EXPECT_EQ(m.find("Hnsw exiting insert"), std::string::npos);
}

// Forcing level 0 makes both inserts land on layer 0, with ranks 0 and 1.
TEST(Insert, SecondPointOnLayerZeroLinksBothWays) {
  testing::LogCapture capture("trace");
  auto index = make_index();
  index->point_indexation.force_level_for_testing(0);
  index->insert(v(1.0f), 1);
  // Clearing here ties the trace checks below to the second insert only.
  capture.clear();
  index->insert(v(3.0f), 2);
  auto* first = point_at(*index, {0, 0});
  auto* second = point_at(*index, {0, 1});
  EXPECT_EQ(ids_of(*index, second, 0), (std::vector<PointId>{{0, 0}}));
  // The stored distance is |3 - 1| = 2, in both directions.
  EXPECT_EQ(second->neighbours(0)[0].dist_to_ref, 2.0f);
  EXPECT_EQ(ids_of(*index, first, 0), (std::vector<PointId>{{0, 1}}));
  EXPECT_EQ(first->neighbours(0)[0].dist_to_ref, 2.0f);
  // The entry point does not move because the second point's level is not higher.
  EXPECT_EQ(index->point_indexation.entry_point(), first);
  // One distance to the entry point, then the layer search's own.
  auto msgs = capture.messages("TRACE");
  // Takes the first four trace messages and compares them character for character, spacing and
  // wording included.
  std::vector<std::string> head(msgs.begin(), msgs.begin() + 4);
  EXPECT_EQ(head, (std::vector<std::string>{
                      "definitive pushing of point PointId(0, 1)",
                      " setting number of points RwLock { data: 2 } ",
                      "\n\n Hnsw insert generated new point PointId(0, 1) ",
                      "entering search_layer with entry_point_id PointId(0, 0) layer : 0 ef 32 "}));
  EXPECT_EQ(msgs.back(), "Hnsw exiting insert new point PointId(0, 1) ");
  EXPECT_EQ(*index->dist_obj.calls, 2);  // entry point once by the driver, once by the search
}

TEST(Insert, EqualLevelHasNoDescentAndKeepsEntryPoint) {
  testing::LogCapture capture("trace");
  auto index = make_index();
  // Both points get level 2, so no layer lies above the insertion level and no descent happens.
  index->point_indexation.force_level_for_testing(2);
  index->insert(v(0.0f), 1);
  capture.clear();
  index->insert(v(1.0f), 2);
  auto* first = point_at(*index, {2, 0});
  auto* second = point_at(*index, {2, 1});
  EXPECT_EQ(index->point_indexation.entry_point(), first);
  // Layers 2..0 all searched from the entry point at full width; only layer 2 holds points.
  // A descent would search layer 2 at width 1 first and measure what it found.
  std::vector<std::string> searches;
  for (const auto& m : capture.messages("TRACE")) {
    if (m.starts_with("entering search_layer")) searches.push_back(m);
  }
  EXPECT_EQ(searches,
            (std::vector<std::string>{
                "entering search_layer with entry_point_id PointId(2, 0) layer : 2 ef 32 ",
                "entering search_layer with entry_point_id PointId(2, 0) layer : 1 ef 32 ",
                "entering search_layer with entry_point_id PointId(2, 0) layer : 0 ef 32 "}));
  EXPECT_EQ(*index->dist_obj.calls, 2);  // the entry point by the driver, then by the search
  // Layers 1 and 0 were searched, but only layer 2 holds another point, so only that layer gets a
  // link.
  EXPECT_EQ(ids_of(*index, second, 2), (std::vector<PointId>{{2, 0}}));
  EXPECT_TRUE(second->neighbours(1).empty());
  EXPECT_TRUE(second->neighbours(0).empty());
  EXPECT_EQ(ids_of(*index, first, 2), (std::vector<PointId>{{2, 1}}));
}

// The new point's level 3 is above the entry point's level 0, so the new point takes over as entry
// point.
TEST(Insert, HigherLevelLinksOnItsOwnLayerAndBecomesEntryPoint) {
  auto index = make_index();
  index->point_indexation.force_level_for_testing(0);
  index->insert(v(0.0f), 1);
  index->point_indexation.force_level_for_testing(3);
  index->insert(v(1.0f), 2);
  auto* low = point_at(*index, {0, 0});
  auto* high = point_at(*index, {3, 0});
  EXPECT_EQ(index->point_indexation.entry_point(), high);
  // The layer-0 point shows up in the new point's lists on layers 3 and 0 but not on 2 and 1. It
  // also gets back-links on 3 and 0, so a list can name a point on a layer above that point's own
  // level.
  EXPECT_EQ(ids_of(*index, high, 3), (std::vector<PointId>{{0, 0}}));
  EXPECT_TRUE(high->neighbours(2).empty());
  EXPECT_TRUE(high->neighbours(1).empty());
  EXPECT_EQ(ids_of(*index, high, 0), (std::vector<PointId>{{0, 0}}));
  EXPECT_EQ(ids_of(*index, low, 3), (std::vector<PointId>{{3, 0}}));
  EXPECT_EQ(ids_of(*index, low, 0), (std::vector<PointId>{{3, 0}}));
}

TEST(Insert, DescentOverEmptyLayersLinksOnlyWhereAPointWasFound) {
  testing::LogCapture capture("trace");
  auto index = make_index();
  // The entry point sits alone at level 3 and the new point gets level 0, so insert descends
  // through layers 3, 2 and 1.
  index->point_indexation.force_level_for_testing(3);
  index->insert(v(0.0f), 1);
  index->point_indexation.force_level_for_testing(0);
  capture.clear();
  index->insert(v(1.0f), 2);
  auto* top = point_at(*index, {3, 0});
  auto* fresh = point_at(*index, {0, 0});
  EXPECT_EQ(ids_of(*index, fresh, 3), (std::vector<PointId>{{3, 0}}));
  // The descent found the entry point on layer 3 at distance |1 - 0| = 1.
  EXPECT_EQ(fresh->neighbours(3)[0].dist_to_ref, 1.0f);
  EXPECT_TRUE(fresh->neighbours(2).empty());
  EXPECT_TRUE(fresh->neighbours(1).empty());
  // Entries left by the descent get no back-link.
  EXPECT_TRUE(top->neighbours(3).empty());
  auto msgs = capture.messages("TRACE");
  // Matches whole messages only, not substrings.
  auto has = [&](const std::string& m) {
    return std::find(msgs.begin(), msgs.end(), m) != msgs.end();
  };
  EXPECT_TRUE(has("in insert :search_layer layer 3, returned 1 points "));
  EXPECT_TRUE(has("in insert :search_layer layer 2, returned 0 points "));
  EXPECT_TRUE(has("layer still empty  2 : got null list"));
  EXPECT_TRUE(has("layer still empty  1 : got null list"));
}

TEST(Insert, NoNeighbourLimitKeepsEveryListEmpty) {
  // m = 0 (the first argument) leaves every list empty on every layer, for one level-1 point and
  // two level-0 points alike.
  auto index = make_index(0, 10);
  index->point_indexation.force_level_for_testing(1);
  index->insert(v(0.0f), 1);
  index->point_indexation.force_level_for_testing(0);
  index->insert(v(1.0f), 2);
  index->insert(v(2.0f), 3);
  for (const auto& layer : index->point_indexation.points_by_layer) {
    for (const auto& p : layer) {
      for (std::size_t l = 0; l < NB_MAX_LAYER; ++l) EXPECT_TRUE(p->neighbours(l).empty());
    }
  }
}

TEST(Insert, LayerZeroLimitIsTwiceTheFullNeighbourCount) {
  // ef_c 500 covers all 400 earlier points. A layer-0 limit of only m = 256 could not hold 400
  // entries, so a count of 400 tells the doubled limit apart from the plain one.
  auto index = make_index(256, 500);
  index->point_indexation.force_level_for_testing(0);
  for (int i = 0; i < 401; ++i) index->insert(v(float(i)), i);
  // 400 candidates fit within 512 and are all taken.
  EXPECT_EQ(point_at(*index, {0, 400})->neighbours(0).size(), 400u);
}

// Inserting the same id twice creates two points, one per call.
TEST(Insert, SameIdTwiceMakesTwoPoints) {
  auto index = make_index();
  index->point_indexation.force_level_for_testing(0);
  index->insert(v(1.0f), 5);
  index->insert(v(1.0f), 5);
  EXPECT_EQ(index->point_indexation.get_nb_point(), 2u);
  // Both are found, as two points under the one id.
  const auto hits = index->search(v(1.0f), 5, 5);
  ASSERT_EQ(hits.size(), 2u);
  std::vector<PointId> found;
  for (const auto& h : hits) {
    EXPECT_EQ(h.data_id, 5u);
    EXPECT_EQ(h.distance, 0.0f);
    found.push_back(h.p_id);
  }
  // Sorting by rank means the test does not depend on the order of the two equal-distance hits.
  std::sort(found.begin(), found.end(), [](PointId a, PointId b) { return a.rank < b.rank; });
  EXPECT_EQ(found, (std::vector<PointId>{{0, 0}, {0, 1}}));
}

// Candidates for selection around a new point at 0: a heap of negated distances.
struct Selection {
  // Each Selection owns a fresh index, so placed points and call counts do not carry over between
  // tests.
  std::unique_ptr<TestIndex> index = make_index();
  // Each candidate is stored with -|x|, which is minus its distance to the query at 0.
  TestIndex::Heap candidates;
  Point<float>* add(float x, int layer = 0) {
    // Through a signed integer: converting a negative float to unsigned is undefined.
    const auto id = static_cast<std::uint64_t>(static_cast<std::int64_t>(x * 10));
    auto* p = place(*index, static_cast<std::uint8_t>(layer), {x}, id);
    heap_push(candidates, {p, -std::fabs(x)});
    return p;
  }
  // Runs select_neighbours with query {0} and returns the first value of each selected point, in
  // the order selected holds them. extend turns on candidate extension from the candidates' lists
  // on the given layer.
  std::vector<float> select(std::size_t limit, std::uint8_t layer = 0, bool extend = false) {
    TestIndex::Heap selected;
    std::vector<float> q{0.0f};
    index->select_neighbours(q, candidates, limit, layer, extend, selected);
    std::vector<float> xs;
    for (const auto& s : selected) xs.push_back(s.point->values()[0]);
    return xs;
  }
};

// Three candidates for a limit of three are all taken, nearest first. Nothing reaches standard
// output, and neither "exiting select_neighbours" nor "inserting neighbours" is logged.
TEST(SelectNeighbours, TakeAllWhenCandidatesFit) {
  testing::LogCapture capture("trace");
  Selection s;
  s.add(3.0f);
  s.add(1.0f);
  s.add(2.0f);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(s.select(3), (std::vector<float>{1.0f, 2.0f, 3.0f}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  for (const auto& m : capture.messages()) {
    EXPECT_EQ(m.find("exiting select_neighbours"), std::string::npos);
    EXPECT_EQ(m.find("inserting neighbours"), std::string::npos);
  }
}

// With limit 2, the point at 0 is kept first. Candidate 1 is at distance 1 from the kept 0 and
// distance 1 from the query; the tie rejects it. Candidate -3 ties at 3 and 3, and -4 at 4 and 4,
// so only 0 remains. Under trace, one standard-output line is printed per selected point.
TEST(SelectNeighbours, DiversityRuleRejectsTiesAndPrintsSelectedLines) {
  testing::LogCapture capture("trace");
  Selection s;
  s.add(0.0f);   // a duplicate of the new point, kept first
  s.add(1.0f);   // as far from the kept one as from the new point: rejected
  s.add(-3.0f);  // likewise
  s.add(-4.0f);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(s.select(2), (std::vector<float>{0.0f}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "   neighbours PointId(0, 0) \n");
  auto msgs = capture.messages("TRACE");
  EXPECT_EQ(msgs.back(), "exiting select_neighbours : nb candidates: 1");
}

TEST(SelectNeighbours, SelectedLinesOnlyWhileTraceIsEnabledForTheTarget) {
  // Neither an info setting nor trace for the api target prints a selected line.
  for (const char* directives : {"info", "velkan::core::index::navgraph::api=trace"}) {
    testing::LogCapture capture(directives);
    Selection s;
    s.add(1.0f);
    s.add(5.0f);
    ::testing::internal::CaptureStdout();
    // The rule applies here: 5 is 4 from the kept 1 but 5 from the query, so it is rejected.
    EXPECT_EQ(s.select(1), (std::vector<float>{1.0f}));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << directives;
  }
}

// A zero limit selects nothing, even when a candidate exists.
TEST(SelectNeighbours, ZeroLimitKeepsNothing) {
  Selection s;
  s.add(1.0f);
  EXPECT_TRUE(s.select(0).empty());
}

// Distance that is NaN between two stored (two-element) vectors.
struct NanBetweenStored {
  // Stored points get two elements and the query one. Distances to the query are therefore |a0 -
  // b0|, while every distance between two stored points is NaN.
  static constexpr std::string_view type_name = "velkan::core::index::navgraph::dist::NanBetween";
  float eval(std::span<const float> a, std::span<const float> b) const {
    if (a.size() > 1 && b.size() > 1) return std::numeric_limits<float>::quiet_NaN();
    return std::fabs(a[0] - b[0]);
  }
};

// Against the kept point, the NaN comparison is false, so candidate 2 is not rejected. Its
// dist_to_ref is its distance of 2 to the query.
TEST(SelectNeighbours, NanComparisonDoesNotReject) {
  Hnsw<float, NanBetweenStored> index(16, 10, 16, 10, {});
  std::vector<PointWithOrder<float>> candidates, selected;
  for (float x : {1.0f, 2.0f, 3.0f}) {
    auto* p = place(index, 0, {x, 0.0f}, 0);
    // -x is the candidate's negated distance to the query at 0.
    heap_push(candidates, {p, -x});
  }
  std::vector<float> q{0.0f};
  index.select_neighbours(q, candidates, 2, 1, false, selected);
  ASSERT_EQ(selected.size(), 2u);
  EXPECT_EQ(selected[1].dist_to_ref, 2.0f);
}

TEST(SelectNeighbours, ExtensionAddsNeighboursOnceAndThenAppliesTheRule) {
  testing::LogCapture capture("trace");
  Selection s;
  auto* a = s.add(1.0f);
  auto* b = s.add(-1.0f);
  // shared at 0.5 and other at 9.0 are not candidates. They are reachable only through the lists
  // of a and b.
  auto* shared = place(*s.index, 0, {0.5f}, 99);
  auto* other = place(*s.index, 0, {9.0f}, 98);
  // shared appears in both lists but must be added only once. a and b are already candidates, so
  // two points are added: shared and other.
  link(a, 0, {shared, b, other});
  link(b, 0, {shared, a});
  *s.index->dist_obj.calls = 0;
  auto picked = s.select(2, 0, true);
  // shared (0.5) is added and kept first; a (1) and b (-1) lie nearer to shared than to 0.
  EXPECT_EQ(picked.front(), 0.5f);
  auto msgs = capture.messages("TRACE");
  EXPECT_NE(std::find(msgs.begin(), msgs.end(),
                      "select neighbours extend candidates from  : 2 adding : 2"),
            msgs.end());
  // Two added points measured once each (shared is listed twice), then one diversity test
  // each for a and b against shared.
  EXPECT_EQ(*s.index->dist_obj.calls, 4);
}

// Three candidates exceed the limit of 2, so extra at 0.1 in a's list is never considered. Then 2
// is 1 from the kept 1 (less than 2) and 3 is 2 from it (less than 3), so both are rejected.
TEST(SelectNeighbours, NoExtensionWhenCandidatesExceedTheLimit) {
  testing::LogCapture capture("trace");
  Selection s;
  auto* a = s.add(1.0f);
  s.add(2.0f);
  s.add(3.0f);
  auto* extra = place(*s.index, 0, {0.1f}, 5);
  link(a, 0, {extra});
  auto picked = s.select(2, 0, true);
  EXPECT_EQ(picked, (std::vector<float>{1.0f}));
  for (const auto& m : capture.messages("TRACE")) {
    EXPECT_EQ(m.find("extend candidates"), std::string::npos);
  }
}

TEST(ReverseLinks, TrimFullListsAndLeaveExistingLinks) {
  // m = 2 caps the layer-1 lists at two entries. fresh lists roomy on layer 0 and three points on
  // layer 1. Each listed point is given fresh at the distance in fresh's entry.
  auto index = make_index(2);
  auto* fresh = place(*index, 1, {0.0f}, 1);
  auto* roomy = place(*index, 0, {1.0f}, 2);
  auto* full_near = place(*index, 1, {2.0f}, 3);
  auto* full_far = place(*index, 1, {3.0f}, 4);
  auto* holder = place(*index, 1, {4.0f}, 5);
  auto* x = place(*index, 0, {9.0f}, 6);
  auto* y = place(*index, 0, {9.5f}, 7);
  set_list(fresh, 0, {{roomy, 1.0f}, {fresh, 0.0f}});
  set_list(fresh, 1, {{full_near, 2.0f}, {full_far, 3.0f}, {holder, 4.0f}});
  // Both entries are nearer than fresh's 2.0, so the full list stays as it is.
  set_list(full_near, 1, {{x, 0.5f}, {y, 1.0f}});  // all nearer: unchanged
  // y at 7.0 is farther than fresh's 3.0, so fresh replaces it and the list stays at two entries.
  set_list(full_far, 1, {{x, 0.5f}, {y, 7.0f}});   // y is farther: replaced
  set_list(holder, 1, {{fresh, 42.0f}});           // already linked: untouched
  index->reverse_update_neighbourhood(*fresh);
  EXPECT_EQ(ids_of(*index, roomy, 0), (std::vector<PointId>{fresh->p_id}));
  // roomy takes the distance from fresh's own entry, 1.0.
  EXPECT_EQ(roomy->neighbours(0)[0].dist_to_ref, 1.0f);
  EXPECT_EQ(ids_of(*index, full_near, 1), (std::vector<PointId>{x->p_id, y->p_id}));
  EXPECT_EQ(ids_of(*index, full_far, 1), (std::vector<PointId>{x->p_id, fresh->p_id}));
  EXPECT_EQ(holder->neighbours(1).size(), 1u);
  EXPECT_EQ(holder->neighbours(1)[0].dist_to_ref, 42.0f);
  // fresh has no layer-2 list, so nothing is linked there.
  EXPECT_TRUE(fresh->neighbours(2).empty());
}

}  // namespace
}  // namespace velkan
