// A caller's distance function that searches or inserts into another index, singly or in
// batches, from inside the distance call: the outer call must not notice.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "c_answers.h"
#include "core/index/navgraph/api/hnsw_api.h"
#include "core/index/navgraph/dist/dist_cffi.h"
#include "core/index/navgraph/libext/handle.h"
#include "fresh_process.h"
#include "platform/worker_pool.h"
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

// Two indexes whose distance functions search each other while insertions into both wait to
// write: thread 1 searches A and, inside A's distance (under the read lock of A's entry
// point), searches B; thread 2 does the same the other way round; thread 3 inserts into A and
// waits to write A's entry point, which thread 1 reads; thread 4 likewise in B. The nested
// reads must not queue behind the waiting writers, or nothing moves.
namespace crossed {

enum Role { kPlain, kOuterOfA, kOuterOfB };
thread_local Role t_role = kPlain;
thread_local bool t_nested = false;
Nesting g_inner_call = Nesting::Search;
HnswApif32* g_a = nullptr;
HnswApif32* g_b = nullptr;
std::mutex g_mutex;
std::condition_variable g_changed;
int g_outer_inside = 0;
int g_done = 0;
std::atomic<bool> g_writers_waited{false};
std::atomic<bool> g_all_well{true};

Point<float>& entry_of(HnswApif32* h) { return *index_of(h).point_indexation.entry_point(); }

// Whether a writer waits for (or holds) the lock: a reader is then turned away.
bool writer_waits(const Point<float>& p) {
  if (!p.neighbourhood_lock.try_lock_shared()) return true;
  p.neighbourhood_lock.unlock_shared();
  return false;
}

void note(int& counter) {
  std::lock_guard lock(g_mutex);
  ++counter;
  g_changed.notify_all();
}

// Runs only in the outer search, at its first call under the entry point's lock: waits until
// both insertions wait to write, then searches the other index.
void cross_once(const float* a, const float* b, HnswApif32* own, HnswApif32* other) {
  if (t_nested || b == entry_of(own).values().data()) return;
  t_nested = true;
  note(g_outer_inside);
  // Once seen, the other outer search goes on too: by the time it looks, the first may have
  // finished and let its writer through. Shorter than the caller's wait, so that a failure
  // here is told as such.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!g_writers_waited) {
    if (writer_waits(entry_of(g_a)) && writer_waits(entry_of(g_b))) {
      g_writers_waited = true;
    } else if (std::chrono::steady_clock::now() > deadline) {
      g_all_well = false;
      break;
    }
    std::this_thread::yield();
  }
  if (g_inner_call == Nesting::Search) {
    free_answer(search_neighbours_f32(other, kDim, a, 3, 8));
  } else {
    const float* pair[2] = {a, b};
    free_batch(parallel_search_neighbours_f32(other, 2, kDim, pair, 3, 8));
  }
}

float l2(const float* a, const float* b, std::uint64_t len) {
  float sum = 0.0f;
  for (std::uint64_t i = 0; i < len; ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return sum;
}
float dist_a(const float* a, const float* b, std::uint64_t len) {
  if (t_role == kOuterOfA) cross_once(a, b, g_a, g_b);
  return l2(a, b, len);
}
float dist_b(const float* a, const float* b, std::uint64_t len) {
  if (t_role == kOuterOfB) cross_once(a, b, g_b, g_a);
  return l2(a, b, len);
}

// Empty when all four threads finish within a minute.
std::string run(Nesting inner_call) {
  g_inner_call = inner_call;
  g_a = init_hnsw_ptrdist_f32(8, 16, dist_a);
  g_b = init_hnsw_ptrdist_f32(8, 16, dist_b);
  const float points[3][kDim] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}};
  for (HnswApif32* h : {g_a, g_b}) {
    index_of(h).point_indexation.force_level_for_testing(0);
    for (std::uint64_t i = 0; i < 3; ++i) insert_f32(h, kDim, points[i], i);
  }
  // Near every point: its new list holds all three, the entry point among them.
  static const float added[kDim] = {0.5f, 0.5f, 0.0f, 0.0f};
  static const float query[kDim] = {0.9f, 0.1f, 0.0f, 0.0f};
  std::vector<std::thread> threads;
  auto search_as = [](Role role, HnswApif32* h) {
    t_role = role;
    NeighbourhoodApi* r = search_neighbours_f32(h, kDim, query, 1, 8);
    if (r->nb_neighbours != 1 || r->neighbours[0].data_id != 1) g_all_well = false;
    free_answer(r);
    note(g_done);
  };
  threads.emplace_back(search_as, kOuterOfA, g_a);
  threads.emplace_back(search_as, kOuterOfB, g_b);
  std::unique_lock lock(g_mutex);
  if (!g_changed.wait_for(lock, std::chrono::minutes(1), [] { return g_outer_inside == 2; })) {
    return "the outer searches never reached their nested calls";
  }
  for (HnswApif32* h : {g_a, g_b}) {
    threads.emplace_back([h] {
      insert_f32(h, kDim, added, 10);
      note(g_done);
    });
  }
  if (!g_changed.wait_for(lock, std::chrono::minutes(1), [] { return g_done == 4; })) {
    // Threads that cannot move cannot be joined: the process ends with the failure.
    for (auto& t : threads) t.detach();
    return "deadlock: " + std::to_string(g_done) + " of 4 threads finished";
  }
  lock.unlock();
  for (auto& t : threads) t.join();
  if (!g_all_well) return "the insertions were not both waiting, or an answer was wrong";
  drop_hnsw_f32(g_a);
  drop_hnsw_f32(g_b);
  return "";
}

}  // namespace crossed

TEST(NestedCallsAcrossIndexes,
     IndexesWhoseDistancesSearchEachOtherDoNotDeadlockWithWaitingWriters) {
  testing::expect_in_fresh_process([] { return crossed::run(Nesting::Search); });
}

// The same with batches: the nested searches run on pool threads, which hold no lock of
// their own but serve a thread that does.
TEST(NestedCallsAcrossIndexes, BatchesThatSearchEachOtherDoNotDeadlockWithWaitingWriters) {
  testing::expect_in_fresh_process([] { return crossed::run(Nesting::BatchSearch); });
}

// A caller's distance that starts a batch on another index while it is called under a
// point's read lock, and a batch insertion whose pool threads all wait for that lock (to
// write the point, or to read it behind the writer): the nested batch must not wait for the
// pool, whose threads wait for it.
namespace pool_full {

thread_local bool t_outer = false;
thread_local bool t_nested_done = false;
HnswApif32* g_b = nullptr;  // over the caller's distance
HnswApif32* g_c = nullptr;  // built-in distance, searched from inside B's distance
std::mutex g_mutex;
std::set<std::thread::id> g_inserters;  // pool threads that began an insertion into B
constexpr std::size_t kAdded = 64;       // the insertions of the batch
std::condition_variable g_changed;
bool g_outer_inside = false;  // the outer search holds the entry point's read lock
bool g_batch_under_way = false;
std::string g_why;  // the first failure seen, guarded by g_mutex

void fail(const std::string& why) {
  std::lock_guard lock(g_mutex);
  if (g_why.empty()) g_why = why;
}

std::size_t inserters() {
  std::lock_guard lock(g_mutex);
  return g_inserters.size();
}

// Runs in the outer search, at its first call under the entry point's read lock: lets the
// insertions begin, waits until every pool thread has begun one (each stops in its first,
// which links to the entry point) and a writer waits for this lock, then searches C in a
// batch.
void nest_once(const float* a, const float* b) {
  if (t_nested_done || b == crossed::entry_of(g_b).values().data()) return;
  t_nested_done = true;
  {
    std::lock_guard lock(g_mutex);
    g_outer_inside = true;
  }
  g_changed.notify_all();
  // Shorter than the caller's wait, so that a failure here is told as such.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const std::size_t busy = std::min(pool::num_threads(), kAdded);
  while (inserters() < busy || !crossed::writer_waits(crossed::entry_of(g_b))) {
    if (std::chrono::steady_clock::now() > deadline) {
      fail("the insertions never all began, or none waited to write");
      break;
    }
    std::this_thread::yield();
  }
  const float* pair[2] = {a, b};
  NeighbourhoodBatchApi* r = parallel_search_neighbours_f32(g_c, 2, kDim, pair, 3, 8);
  if (r->nb_request != 2 || r->neighbourhoods[0].nb_neighbours != 3) fail("a nested answer");
  free_batch(r);
}

float dist_b(const float* a, const float* b, std::uint64_t len) {
  if (t_outer) {
    nest_once(a, b);
  } else {
    std::lock_guard lock(g_mutex);
    if (g_batch_under_way) g_inserters.insert(std::this_thread::get_id());
  }
  return crossed::l2(a, b, len);
}

// Empty when the search and the insertion batch both finish within a minute.
std::string run(const char* pool_threads) {
  testing::set_pool_size_variables(pool_threads, nullptr);
  g_c = init_hnsw_f32(8, 16, 6, "DistL2");
  const auto inner = random_vectors(20, 3);
  for (std::uint64_t i = 0; i < inner.size(); ++i) insert_f32(g_c, kDim, inner[i].data(), i);
  g_b = init_hnsw_ptrdist_f32(8, 16, dist_b);
  index_of(g_b).point_indexation.force_level_for_testing(0);
  const float points[3][kDim] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}};
  for (std::uint64_t i = 0; i < 3; ++i) insert_f32(g_b, kDim, points[i], i);

  std::mutex mutex;
  std::condition_variable changed;
  int done = 0;
  auto finish = [&] {
    std::lock_guard lock(mutex);
    ++done;
    changed.notify_all();
  };
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    t_outer = true;
    static const float query[kDim] = {0.9f, 0.1f, 0.0f, 0.0f};
    NeighbourhoodApi* r = search_neighbours_f32(g_b, kDim, query, 1, 8);
    if (r->nb_neighbours != 1 || r->neighbours[0].data_id != 1) fail("the outer answer");
    free_answer(r);
    finish();
  });
  // Near every point of B: each insertion writes B's entry point, which the search reads.
  const auto added = random_vectors(kAdded, 4);
  const auto ptrs = pointers(added);
  std::vector<std::uint64_t> ids(added.size());
  for (std::uint64_t i = 0; i < ids.size(); ++i) ids[i] = 100 + i;
  {
    // Begun earlier, the insertions could all finish before the search reads the entry point.
    std::unique_lock lock(g_mutex);
    if (!g_changed.wait_for(lock, std::chrono::minutes(1), [] { return g_outer_inside; })) {
      threads.front().detach();
      return "the outer search never reached its nested call";
    }
    g_batch_under_way = true;
  }
  threads.emplace_back([&] {
    parallel_insert_f32(g_b, ptrs.size(), kDim, ptrs.data(), ids.data());
    finish();
  });
  std::unique_lock lock(mutex);
  if (!changed.wait_for(lock, std::chrono::minutes(1), [&] { return done == 2; })) {
    // Threads that cannot move cannot be joined: the process ends with the failure.
    for (auto& t : threads) t.detach();
    return "deadlock: " + std::to_string(done) + " of 2 calls finished";
  }
  lock.unlock();
  for (auto& t : threads) t.join();
  if (!g_why.empty()) return g_why;
  drop_hnsw_f32(g_b);
  drop_hnsw_f32(g_c);
  return "";
}

}  // namespace pool_full

TEST(NestedCallsAcrossIndexes, ABatchStartedUnderAPointLockDoesNotWaitForAPoolWaitingForIt) {
  testing::expect_in_fresh_process([] { return pool_full::run("2"); });
}

TEST(NestedCallsAcrossIndexes, ABatchStartedUnderAPointLockDoesNotWaitForTheDefaultPool) {
  testing::expect_in_fresh_process([] { return pool_full::run(nullptr); });
}

}  // namespace
}  // namespace velkan
