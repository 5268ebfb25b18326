// The search's faster distance forms against a plain one-distance-at-a-time reference kept
// here, on real graphs: answers must be identical to the last bit.
#include <gtest/gtest.h>

#include <random>
#include <unordered_set>

#include "core/index/navgraph/dist/dist_l1.h"
#include "core/index/navgraph/dist/dist_l2.h"
#include "core/index/navgraph/hnsw/hnsw.h"

namespace velkan {
namespace {

template <class T, class D>
std::vector<PointWithOrder<T>> reference_layer(const Hnsw<T, D>& index, std::span<const T> q,
                                               Point<T>* ep, std::size_t ef, std::uint8_t layer) {
  std::vector<PointWithOrder<T>> result, candidates;
  std::unordered_set<PointId, PointIdHash> visited{ep->p_id};
  const float d_ep = index.dist_obj.eval(q, ep->data.span());
  heap_push(candidates, {ep, -d_ep});
  heap_push(result, {ep, d_ep});
  while (!candidates.empty()) {
    auto c = heap_pop(candidates);
    if (result.size() >= ef && -c.dist_to_ref > result.front().dist_to_ref) break;
    for (const auto& e : c.point->neighbourhood[layer]) {
      if (!visited.insert(e.point->p_id).second) continue;
      const float d = index.dist_obj.eval(q, e.point->data.span());
      if (result.size() < ef || d < result.front().dist_to_ref) {
        heap_push(candidates, {e.point, -d});
        heap_push(result, {e.point, d});
        if (result.size() > ef) heap_pop(result);
      }
    }
  }
  return result;
}

template <class T, class D>
std::vector<Neighbour> reference_search(const Hnsw<T, D>& index, std::span<const T> q,
                                        std::size_t k, std::size_t ef) {
  Point<T>* cur = index.point_indexation.entry_point();
  float best = index.dist_obj.eval(q, cur->data.span());
  for (int l = cur->p_id.layer; l >= 1; --l) {
    Point<T>* next = nullptr;
    for (const auto& e : cur->neighbourhood[l]) {
      const float d = index.dist_obj.eval(q, e.point->data.span());
      if (d < best) best = d, next = e.point;
    }
    if (next) cur = next;
  }
  auto hits = reference_layer(index, q, cur, std::max(k, ef), 0);
  std::sort_heap(hits.begin(), hits.end());
  std::vector<Neighbour> out;
  for (std::size_t i = 0; i < std::min(k, hits.size()); ++i) {
    out.push_back({hits[i].point->origin_id, hits[i].dist_to_ref, hits[i].point->p_id});
  }
  return out;
}

template <class T, class D>
void check_against_reference(std::uniform_real_distribution<double> values) {
  std::mt19937_64 rng(3);
  Hnsw<T, D> index(8, 3000, 16, 60, D{});
  std::vector<std::vector<T>> data(3000, std::vector<T>(24));
  for (auto& v : data) {
    for (auto& x : v) x = static_cast<T>(values(rng));
  }
  for (std::size_t i = 0; i < data.size(); ++i) index.insert(data[i], i);
  for (int i = 0; i < 300; ++i) {
    std::vector<T> q(24);
    for (auto& x : q) x = static_cast<T>(values(rng));
    for (std::size_t ef : {1u, 10u, 50u}) {
      auto fast = index.search(q, 10, ef);
      auto plain = reference_search(index, std::span<const T>(q), 10, ef);
      ASSERT_EQ(fast.size(), plain.size());
      for (std::size_t j = 0; j < fast.size(); ++j) {
        // Equal distances may come in either order; the distances themselves must match.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(fast[j].distance),
                  std::bit_cast<std::uint32_t>(plain[j].distance));
      }
    }
  }
}

TEST(SearchReference, FastFormsGiveTheSameAnswers) {
  check_against_reference<float, DistL2>(std::uniform_real_distribution<double>(-1.0, 1.0));
  check_against_reference<float, DistL1>(std::uniform_real_distribution<double>(-1.0, 1.0));
  check_against_reference<std::uint8_t, DistL2>(std::uniform_real_distribution<double>(0, 255));
  check_against_reference<std::int32_t, DistL1>(std::uniform_real_distribution<double>(-1e6, 1e6));
}

}  // namespace
}  // namespace velkan

namespace velkan {
namespace {

TEST(SearchReference, EmptyVectorsAreMeasuredSafely) {
  Hnsw<float, DistL2> index(4, 50, 16, 10, DistL2{});
  for (std::uint64_t i = 0; i < 40; ++i) index.insert(std::span<const float>(), i);
  auto hits = index.search(std::span<const float>(), 5, 10);
  EXPECT_LE(hits.size(), 5u);
  for (const auto& h : hits) EXPECT_EQ(h.distance, 0.0f);
}

}  // namespace
}  // namespace velkan

namespace velkan {
namespace {

// The diversity rule's faster distances against the rule written plainly.
TEST(SearchReference, DiversityRuleKeepsTheSameNeighbours) {
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (int round = 0; round < 50; ++round) {
    Hnsw<float, DistL2> index(8, 100, 16, 10, DistL2{});
    std::vector<float> q(8);
    for (auto& x : q) x = value(rng);
    std::vector<PointWithOrder<float>> candidates;
    for (int i = 0; i < 80; ++i) {
      std::vector<float> v(8);
      for (auto& x : v) x = value(rng);
      auto* p = index.point_indexation.generate_new_point(v, i).first;
      heap_push(candidates, {p, -DistL2{}.eval(std::span<const float>(q), p->data.span())});
    }
    auto plain_heap = candidates;
    std::vector<PointWithOrder<float>> plain;
    while (!plain_heap.empty() && plain.size() < 12) {
      auto e = heap_pop(plain_heap);
      bool keep = true;
      for (const auto& s : plain) {
        keep = keep && !(-e.dist_to_ref >= DistL2{}.eval(e.point->data.span(), s.point->data.span()));
      }
      if (keep) plain.push_back({e.point, -e.dist_to_ref});
    }
    std::vector<PointWithOrder<float>> fast;
    index.select_neighbours(q, candidates, 12, 1, false, fast);
    ASSERT_EQ(fast.size(), plain.size());
    for (std::size_t i = 0; i < fast.size(); ++i) EXPECT_EQ(fast[i].point, plain[i].point);
  }
}

}  // namespace
}  // namespace velkan
