// A caller's distance function that searches or inserts into another index, singly or in
// batches, from inside the distance call: the outer call must not notice.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "c_answers.h"
#include "core/index/navgraph/api/hnsw_api.h"
#include "core/index/navgraph/dist/dist_cffi.h"
#include "core/index/navgraph/libext/handle.h"
#include "velkan/velkan.h"

namespace velkan {
namespace {

using testing::free_answer;
using testing::free_batch;

constexpr std::uint64_t kDim = 4;

// What the outer distance does in the inner index before measuring.
enum class Nesting { None, Search, Insert, BatchSearch, BatchInsert };
constexpr Nesting kNestings[] = {Nesting::Search, Nesting::Insert, Nesting::BatchSearch,
                                 Nesting::BatchInsert};
const char* const kNestingNames[] = {"none", "search", "insert", "batch search", "batch insert"};

std::atomic<Nesting> g_nesting{Nesting::None};
HnswApif32* g_inner = nullptr;
std::atomic<std::uint64_t> g_outer_calls{0};
std::atomic<std::uint64_t> g_inner_id{1u << 20};
std::atomic<int> g_inner_repeats{0};

// Counts the data ids that an answer holds more than once.
int repeated_ids(const NeighbourhoodApi& a) {
  std::set<std::uint64_t> ids;
  for (std::int64_t i = 0; i < a.nb_neighbours; ++i) ids.insert(a.neighbours[i].data_id);
  return static_cast<int>(a.nb_neighbours) - static_cast<int>(ids.size());
}

// Every 8th call, which keeps the inner index small and the test short.
void call_inner(const float* a, const float* b, std::uint64_t call) {
  if (call % 8 != 0) return;
  const float* pair[2] = {a, b};
  switch (g_nesting.load()) {
    case Nesting::None:
      return;
    case Nesting::Search: {
      NeighbourhoodApi* r = search_neighbours_f32(g_inner, kDim, a, 5, 16);
      g_inner_repeats += repeated_ids(*r);
      free_answer(r);
      return;
    }
    case Nesting::BatchSearch: {
      NeighbourhoodBatchApi* r = parallel_search_neighbours_f32(g_inner, 2, kDim, pair, 5, 16);
      for (std::uint64_t i = 0; i < r->nb_request; ++i) {
        g_inner_repeats += repeated_ids(r->neighbourhoods[i]);
      }
      free_batch(r);
      return;
    }
    case Nesting::Insert:
      insert_f32(g_inner, kDim, a, g_inner_id++);
      return;
    case Nesting::BatchInsert: {
      const std::uint64_t ids[2] = {g_inner_id++, g_inner_id++};
      parallel_insert_f32(g_inner, 2, kDim, pair, ids);
      return;
    }
  }
}

// Squared L2 distance, after a call into the inner index.
float nesting_l2(const float* a, const float* b, std::uint64_t len) {
  call_inner(a, b, g_outer_calls++);
  float sum = 0.0f;
  for (std::uint64_t i = 0; i < len; ++i) {
    const float d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

std::vector<std::vector<float>> random_vectors(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<std::vector<float>> out(n, std::vector<float>(kDim));
  for (auto& v : out) {
    for (float& x : v) x = u(rng);
  }
  return out;
}

std::vector<const float*> pointers(const std::vector<std::vector<float>>& vs) {
  std::vector<const float*> out;
  for (const auto& v : vs) out.push_back(v.data());
  return out;
}

Hnsw<float, DistCFFI<float>>& index_of(HnswApif32* h) {
  return static_cast<HnswApi<float, DistCFFI<float>>&>(*from_c_handle(h).index).index();
}

// Counts the list entries that name a point already named earlier in the same list.
int repeated_list_entries(HnswApif32* h) {
  int repeats = 0;
  for (const auto& layer : index_of(h).point_indexation.points_by_layer) {
    for (const auto& p : layer) {
      for (std::size_t l = 0; l < NB_MAX_LAYER; ++l) {
        std::set<std::uint32_t> seen;
        for (const Link& e : p->neighbours(l)) repeats += !seen.insert(e.seq).second;
      }
    }
  }
  return repeats;
}

// The layer-0 lists of every point, as data ids and distance bits.
std::vector<std::vector<std::pair<std::uint64_t, float>>> layer0_lists(HnswApif32* h) {
  std::vector<std::vector<std::pair<std::uint64_t, float>>> out;
  for (const auto& p : index_of(h).point_indexation.points_by_layer[0]) {
    auto& list = out.emplace_back();
    for (const Link& e : p->neighbours(0)) {
      list.push_back({index_of(h).point_indexation.point(e.seq)->origin_id, e.dist_to_ref});
    }
  }
  return out;
}

class NestedCalls : public ::testing::Test {
 protected:
  void SetUp() override { new_inner(); }
  void TearDown() override {
    g_nesting = Nesting::None;
    drop_hnsw_f32(g_inner);
    g_inner = nullptr;
  }
  // A fresh inner index of 100 points with a built-in distance.
  static void new_inner() {
    if (g_inner != nullptr) drop_hnsw_f32(g_inner);
    g_inner = init_hnsw_f32(8, 32, 6, "DistL2");
    const auto vs = random_vectors(100, 7);
    for (std::uint64_t i = 0; i < vs.size(); ++i) insert_f32(g_inner, kDim, vs[i].data(), i);
  }

  const std::vector<std::vector<float>> data = random_vectors(300, 1);
  const std::vector<std::vector<float>> queries = random_vectors(60, 2);
};

struct Answers {
  std::vector<std::vector<std::uint64_t>> ids;
  std::uint64_t calls = 0;
  int repeats = 0;
};

// Same answers, no id twice, and exactly the same distance calls.
void expect_same(const Answers& got, const Answers& want) {
  EXPECT_EQ(got.repeats, 0);
  EXPECT_EQ(got.calls, want.calls);
  EXPECT_EQ(got.ids, want.ids);
}

Answers single_searches(HnswApif32* h, const std::vector<std::vector<float>>& queries) {
  Answers out;
  g_outer_calls = 0;
  for (const auto& q : queries) {
    NeighbourhoodApi* a = search_neighbours_f32(h, kDim, q.data(), 10, 32);
    out.repeats += repeated_ids(*a);
    auto& ids = out.ids.emplace_back();
    for (std::int64_t i = 0; i < a->nb_neighbours; ++i) ids.push_back(a->neighbours[i].data_id);
    free_answer(a);
  }
  out.calls = g_outer_calls;
  return out;
}

Answers batch_search(HnswApif32* h, const std::vector<std::vector<float>>& queries) {
  Answers out;
  g_outer_calls = 0;
  const auto ptrs = pointers(queries);
  NeighbourhoodBatchApi* b =
      parallel_search_neighbours_f32(h, ptrs.size(), kDim, ptrs.data(), 10, 32);
  for (std::uint64_t q = 0; q < b->nb_request; ++q) {
    const NeighbourhoodApi& a = b->neighbourhoods[q];
    out.repeats += repeated_ids(a);
    auto& ids = out.ids.emplace_back();
    for (std::int64_t i = 0; i < a.nb_neighbours; ++i) ids.push_back(a.neighbours[i].data_id);
  }
  free_batch(b);
  out.calls = g_outer_calls;
  return out;
}

TEST_F(NestedCalls, SearchesAnswerAsWithoutNesting) {
  HnswApif32* outer = init_hnsw_ptrdist_f32(16, 64, nesting_l2);
  const auto ptrs = pointers(data);
  std::vector<std::uint64_t> ids(data.size());
  for (std::uint64_t i = 0; i < ids.size(); ++i) ids[i] = i;
  parallel_insert_f32(outer, ptrs.size(), kDim, ptrs.data(), ids.data());

  const Answers single = single_searches(outer, queries);
  const Answers batch = batch_search(outer, queries);
  ASSERT_EQ(single.repeats, 0);
  ASSERT_EQ(batch.ids, single.ids);
  for (Nesting nesting : kNestings) {
    SCOPED_TRACE(kNestingNames[static_cast<int>(nesting)]);
    g_nesting = nesting;
    expect_same(single_searches(outer, queries), single);
    expect_same(batch_search(outer, queries), batch);
    g_nesting = Nesting::None;
    new_inner();
  }
  EXPECT_EQ(g_inner_repeats.load(), 0);
  drop_hnsw_f32(outer);
}

TEST_F(NestedCalls, InsertionsBuildTheGraphOfABuildWithoutNesting) {
  // All points on layer 0 and inserted one by one: the build is the same every time.
  auto build = [&] {
    HnswApif32* h = init_hnsw_ptrdist_f32(8, 48, nesting_l2);
    index_of(h).point_indexation.force_level_for_testing(0);
    g_outer_calls = 0;
    for (std::uint64_t i = 0; i < data.size(); ++i) insert_f32(h, kDim, data[i].data(), i);
    return h;
  };
  HnswApif32* plain = build();
  const std::uint64_t plain_calls = g_outer_calls;
  ASSERT_EQ(repeated_list_entries(plain), 0);
  for (Nesting nesting : kNestings) {
    SCOPED_TRACE(kNestingNames[static_cast<int>(nesting)]);
    g_nesting = nesting;
    HnswApif32* nested = build();
    EXPECT_EQ(g_outer_calls.load(), plain_calls);
    g_nesting = Nesting::None;
    EXPECT_EQ(repeated_list_entries(nested), 0);
    EXPECT_EQ(layer0_lists(nested), layer0_lists(plain));
    drop_hnsw_f32(nested);
    new_inner();
  }
  EXPECT_EQ(g_inner_repeats.load(), 0);
  drop_hnsw_f32(plain);
}

TEST_F(NestedCalls, BatchInsertionsOnPoolThreadsListNoPointTwice) {
  // The inner batches start on pool threads and run there.
  const auto ptrs = pointers(data);
  std::vector<std::uint64_t> ids(data.size());
  for (std::uint64_t i = 0; i < ids.size(); ++i) ids[i] = i;
  for (Nesting nesting : kNestings) {
    SCOPED_TRACE(kNestingNames[static_cast<int>(nesting)]);
    g_nesting = nesting;
    HnswApif32* h = init_hnsw_ptrdist_f32(8, 48, nesting_l2);
    parallel_insert_f32(h, ptrs.size(), kDim, ptrs.data(), ids.data());
    EXPECT_EQ(batch_search(h, queries).repeats, 0);
    g_nesting = Nesting::None;
    EXPECT_EQ(repeated_list_entries(h), 0);
    drop_hnsw_f32(h);
    new_inner();
  }
  EXPECT_EQ(g_inner_repeats.load(), 0);
}

}  // namespace
}  // namespace velkan
