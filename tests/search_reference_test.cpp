// The search's and the insertion's faster distance forms against a plain one-distance-at-a-time
// path, on real graphs: answers and neighbour lists must be identical to the last bit, ties
// included.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "core/index/navgraph/dist/dist_l1.h"
#include "core/index/navgraph/dist/dist_l2.h"
#include "core/index/navgraph/hnsw/hnsw.h"
#include "dist_test_util.h"
#include "dump_fixture.h"

namespace velkan {
namespace {

using testing::bits;

// A distance that offers eval alone, hiding the faster members of D: an index over it measures
// one whole distance at a time.
template <class D>
struct PlainDist {
  static constexpr std::string_view type_name = D::type_name;
  template <class T>
  float eval(std::span<const T> a, std::span<const T> b) const {
    return D{}.eval(a, b);
  }
};

static_assert(Hnsw<float, DistL2>::kAbandons && !Hnsw<float, PlainDist<DistL2>>::kAbandons);

// The layer search written plainly: one exact distance per neighbour, in list order.
template <class T, class D>
std::vector<PointWithOrder<T>> reference_layer(const Hnsw<T, D>& index, std::span<const T> q,
                                               Point<T>* ep, std::size_t ef, std::uint8_t layer) {
  std::vector<PointWithOrder<T>> result, candidates;
  std::unordered_set<PointId, PointIdHash> visited{ep->p_id};
  const float d_ep = index.dist_obj.eval(q, ep->values());
  heap_push(candidates, {ep, -d_ep});
  heap_push(result, {ep, d_ep});
  while (!candidates.empty()) {
    auto c = heap_pop(candidates);
    if (result.size() >= ef && -c.dist_to_ref > result.front().dist_to_ref) break;
    for (const auto& e : index.point_indexation.entries(c.point->neighbours(layer))) {
      if (!visited.insert(e.point->p_id).second) continue;
      const float d = index.dist_obj.eval(q, e.point->values());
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
  float best = index.dist_obj.eval(q, cur->values());
  for (int l = cur->p_id.layer; l >= 1; --l) {
    Point<T>* next = nullptr;
    for (const auto& e : index.point_indexation.entries(cur->neighbours(l))) {
      const float d = index.dist_obj.eval(q, e.point->values());
      if (d < best) best = d, next = e.point;
    }
    if (next) cur = next;
  }
  auto hits = reference_layer(index, q, cur, std::max(k, ef), 0);
  heap_into_sorted(hits);
  std::vector<Neighbour> out;
  for (std::size_t i = 0; i < std::min(k, hits.size()); ++i) {
    out.push_back({hits[i].point->origin_id, hits[i].dist_to_ref, hits[i].point->p_id});
  }
  return out;
}

// Neighbours compared field by field, the distance by its bits.
void expect_same(const std::vector<Neighbour>& fast, const std::vector<Neighbour>& plain) {
  ASSERT_EQ(fast.size(), plain.size());
  for (std::size_t j = 0; j < fast.size(); ++j) {
    SCOPED_TRACE(j);
    EXPECT_EQ(fast[j].data_id, plain[j].data_id);
    EXPECT_EQ(fast[j].p_id, plain[j].p_id);
    EXPECT_EQ(bits(fast[j].distance), bits(plain[j].distance));
  }
}

// Every point in the same place with the same lists, entry for entry.
template <class T, class D1, class D2>
void expect_same_graph(const Hnsw<T, D1>& a, const Hnsw<T, D2>& b) {
  for (std::size_t l = 0; l < NB_MAX_LAYER; ++l) {
    const auto& la = a.point_indexation.points_by_layer[l];
    const auto& lb = b.point_indexation.points_by_layer[l];
    ASSERT_EQ(la.size(), lb.size());
    for (std::size_t r = 0; r < la.size(); ++r) {
      ASSERT_EQ(la[r]->origin_id, lb[r]->origin_id);
      const auto lists_a = a.point_indexation.get_neighborhood_id(*la[r]);
      const auto lists_b = b.point_indexation.get_neighborhood_id(*lb[r]);
      for (std::size_t k = 0; k < NB_MAX_LAYER; ++k) {
        SCOPED_TRACE(fmt::format("point {} list {}", la[r]->p_id, k));
        expect_same(lists_a[k], lists_b[k]);
      }
    }
  }
  EXPECT_EQ(a.point_indexation.entry_point()->p_id, b.point_indexation.entry_point()->p_id);
}

// Vector lengths of one index: each vector draws its length from the list.
struct Shape {
  const char* name;
  std::vector<std::size_t> lengths;
};

const std::vector<Shape> kShapes = {
    {"1", {1}},   {"3", {3}},   {"7", {7}},   {"15", {15}},
    {"17", {17}}, {"31", {31}}, {"33", {33}}, {"mixed", {0, 1, 2, 5, 6, 13, 16, 19, 32, 35}},
};

// Mostly small integers, so that many distances tie; now and then a large value (rounded on
// conversion for i32 and u32). Floats also get -0.0.
template <class T>
T element(std::mt19937_64& rng) {
  if (rng() % 10 == 0) {
    if constexpr (std::is_same_v<T, float>) {
      return static_cast<float>(rng() % 100000) * 0.37f;
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
      return static_cast<std::int32_t>(rng());
    } else {
      return std::numeric_limits<T>::max() - static_cast<T>(rng() % 3);
    }
  }
  const auto small = static_cast<T>(rng() % 4);
  if constexpr (std::is_same_v<T, float>) {
    if (small == 0.0f && rng() % 2 == 0) return -0.0f;
  }
  return small;
}

template <class T>
std::vector<std::vector<T>> make_vectors(std::mt19937_64& rng, const Shape& shape,
                                         std::size_t count) {
  std::vector<std::vector<T>> out(count);
  for (auto& v : out) {
    v.resize(shape.lengths[rng() % shape.lengths.size()]);
    for (auto& x : v) x = element<T>(rng);
  }
  return out;
}

// Stored float vectors get infinities, each sign at each position in one vector only, so that
// no difference is inf - inf. Queries hold none.
void add_infinities(std::vector<std::vector<float>>& data) {
  std::size_t k = 0;
  for (std::size_t i = 7; i < data.size() && k < 12; i += 37) {
    const std::size_t position = k / 2;
    if (position >= data[i].size()) continue;
    data[i][position] = (k % 2 ? -1.0f : 1.0f) * std::numeric_limits<float>::infinity();
    ++k;
  }
}

// Builds the same index twice, the same levels in the same order, once with D's faster forms
// and once one distance at a time; compares both graphs and their dumps byte for byte, then answers
// of the fast index with the plain reference search.
template <class T, class D>
void check_against_plain(const Shape& shape) {
  SCOPED_TRACE(::testing::Message() << D::type_name << ", lengths " << shape.name);
  std::mt19937_64 rng(std::hash<std::string_view>{}(shape.name) + sizeof(T));
  constexpr std::size_t kPoints = 500;
  auto data = make_vectors<T>(rng, shape, kPoints);
  if constexpr (std::is_same_v<T, float>) add_infinities(data);
  Hnsw<T, D> fast(6, kPoints, 16, 20, D{});
  Hnsw<T, PlainDist<D>> plain(6, kPoints, 16, 20, PlainDist<D>{});
  std::geometric_distribution<int> level(5.0 / 6.0);
  for (std::size_t i = 0; i < data.size(); ++i) {
    const int l = std::min(level(rng), 15);
    fast.point_indexation.force_level_for_testing(l);
    plain.point_indexation.force_level_for_testing(l);
    fast.insert(data[i], i);
    plain.insert(data[i], i);
  }
  ASSERT_GT(fast.point_indexation.entry_point()->p_id.layer, 0);
  expect_same_graph(fast, plain);
  const testing::TempDir dir;
  const testing::DumpFiles fast_files = testing::dump_bytes(fast, dir, "fast");
  const testing::DumpFiles plain_files = testing::dump_bytes(plain, dir, "plain");
  EXPECT_TRUE(fast_files.graph == plain_files.graph && fast_files.data == plain_files.data);

  auto queries = make_vectors<T>(rng, shape, 60);
  for (std::size_t i = 0; i < 20; ++i) queries.push_back(data[rng() % data.size()]);
  for (auto& q : queries) {
    if constexpr (std::is_same_v<T, float>) {
      for (float& x : q) {
        if (std::isinf(x)) x = 1.0f;
      }
    }
    for (std::size_t ef : {1u, 10u, 50u}) {
      SCOPED_TRACE(::testing::Message() << "query length " << q.size() << ", ef " << ef);
      expect_same(fast.search(q, 10, ef), reference_search(fast, std::span<const T>(q), 10, ef));
      if (::testing::Test::HasFailure()) return;
    }
  }
}

template <class T>
class SearchReferenceByType : public ::testing::Test {};

using ElementTypes =
    ::testing::Types<float, std::int32_t, std::uint8_t, std::uint16_t, std::uint32_t>;
TYPED_TEST_SUITE(SearchReferenceByType, ElementTypes);

TYPED_TEST(SearchReferenceByType, FastFormsGiveTheSameAnswersAndGraphs) {
  for (const Shape& shape : kShapes) {
    check_against_plain<TypeParam, DistL1>(shape);
    check_against_plain<TypeParam, DistL2>(shape);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace velkan

namespace velkan {
namespace {

// An empty pairing is -0.0 under both distances, for every element type.
TEST(SearchReference, EmptyVectorsAreMeasuredSafely) {
  auto check = [](auto index) {
    using T = typename std::remove_reference_t<decltype(*index)>::Elem;
    for (std::uint64_t i = 0; i < 40; ++i) index->insert(std::span<const T>(), i);
    const auto hits = index->search(std::span<const T>(), 5, 10);
    EXPECT_FALSE(hits.empty());
    EXPECT_LE(hits.size(), 5u);
    for (const auto& h : hits) EXPECT_SAME_BITS(-0.0f, h.distance);
  };
  check(std::make_unique<Hnsw<float, DistL2>>(4, 50, 16, 10, DistL2{}));
  check(std::make_unique<Hnsw<float, DistL1>>(4, 50, 16, 10, DistL1{}));
  check(std::make_unique<Hnsw<std::uint8_t, DistL2>>(4, 50, 16, 10, DistL2{}));
  check(std::make_unique<Hnsw<std::int32_t, DistL1>>(4, 50, 16, 10, DistL1{}));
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
      heap_push(candidates, {p, -DistL2{}.eval(std::span<const float>(q), p->values())});
    }
    auto plain_heap = candidates;
    std::vector<PointWithOrder<float>> plain;
    while (!plain_heap.empty() && plain.size() < 12) {
      auto e = heap_pop(plain_heap);
      bool keep = true;
      for (const auto& s : plain) {
        keep = keep && !(-e.dist_to_ref >= DistL2{}.eval(e.point->values(), s.point->values()));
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

namespace velkan {
namespace {

// Holds the insertion of id 0 between the allocation of its record and its registration.
struct HeldFirstInsertion {
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline bool held = false;
  static inline bool released = false;

  static void hook(const Point<float>& p) {
    if (p.origin_id != 0) return;
    std::unique_lock lock(mutex);
    held = true;
    changed.notify_all();
    changed.wait(lock, [] { return released; });
  }
  static void wait_until_held() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [] { return held; });
  }
  static void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

// The first record allocated fixes the room every record keeps for its vector; a longer
// vector is kept apart. Here the first insertion (4 elements) waits between allocation and
// registration while longer vectors (64 elements, kept apart) register, link and are
// searched: each must be read where it is, so every distance is the element-order one.
TEST(SearchReference, VectorsKeptApartAreReadWhereTheyAreWhateverOrderPointsRegisterIn) {
  constexpr std::size_t kLong = 64;
  Hnsw<float, DistL2> index(8, 100, 16, 32, DistL2{});
  index.point_indexation.before_register_for_testing(&HeldFirstInsertion::hook);
  std::map<std::uint64_t, std::vector<float>> vectors;
  vectors[0] = {0.5f, -0.25f, 1.0f, 2.0f};
  std::thread first([&] { index.insert(vectors[0], 0); });
  HeldFirstInsertion::wait_until_held();

  std::mt19937 rng(5);
  std::normal_distribution<float> value(0.0f, 3.0f);
  auto random_vector = [&](std::size_t n) {
    std::vector<float> v(n);
    for (float& x : v) x = value(rng);
    return v;
  };
  auto check_searches = [&](std::size_t query_length) {
    for (int i = 0; i < 20; ++i) {
      const std::vector<float> q = random_vector(query_length);
      const std::span<const float> qs(q);
      const auto hits = index.search(qs, 10, 32);
      ASSERT_FALSE(hits.empty());
      for (const Neighbour& h : hits) {
        SCOPED_TRACE(::testing::Message() << "id " << h.data_id);
        EXPECT_SAME_BITS(DistL2{}.eval(qs, std::span<const float>(vectors.at(h.data_id))),
                         h.distance);
      }
      expect_same(hits, reference_search(index, qs, 10, 32));
    }
  };
  for (std::uint64_t id = 1; id <= 200; ++id) {
    vectors[id] = random_vector(kLong);
    index.insert(vectors[id], id);
  }
  EXPECT_EQ(index.point_indexation.common_length(), (PointIndexation<float>::kMixedLengths));
  check_searches(kLong);

  HeldFirstInsertion::release();
  first.join();
  for (std::uint64_t id = 201; id <= 260; ++id) {
    vectors[id] = random_vector(id % 2 == 0 ? kLong : 4);
    index.insert(vectors[id], id);
  }
  check_searches(kLong);
  check_searches(4);
}

}  // namespace
}  // namespace velkan
