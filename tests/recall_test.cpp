#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <random>
#include <thread>

#include "core/index/navgraph/dist/dist_l2.h"
#include "core/index/navgraph/hnsw/hnsw.h"

namespace velkan {
namespace {

using Index = Hnsw<float, DistL2>;

// Vectors drawn around random cluster centres; fixed seed.
std::vector<std::vector<float>> clustered(std::size_t n, std::size_t dim, std::size_t clusters,
                                          std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> centre(-10.0f, 10.0f);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<std::vector<float>> centres(clusters, std::vector<float>(dim));
  for (auto& c : centres) {
    for (auto& x : c) x = centre(rng);
  }
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (auto& v : out) {
    const auto& c = centres[rng() % clusters];
    for (std::size_t i = 0; i < dim; ++i) v[i] = c[i] + noise(rng);
  }
  return out;
}

std::vector<std::uint64_t> brute_force(const std::vector<std::vector<float>>& data,
                                       std::span<const float> q, std::size_t k) {
  std::vector<std::pair<float, std::uint64_t>> all;
  DistL2 d;
  for (std::size_t i = 0; i < data.size(); ++i) {
    all.push_back({d.eval(q, std::span<const float>(data[i])), i});
  }
  std::partial_sort(all.begin(), all.begin() + k, all.end());
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < k; ++i) ids.push_back(all[i].second);
  return ids;
}

double recall_at_10(Index& index, const std::vector<std::vector<float>>& data,
                    const std::vector<std::vector<float>>& queries) {
  std::size_t found = 0;
  for (const auto& q : queries) {
    auto truth = brute_force(data, q, 10);
    auto hits = index.search(q, 10, 64);
    for (const auto& h : hits) found += std::count(truth.begin(), truth.end(), h.data_id);
  }
  return double(found) / double(queries.size() * 10);
}

// Queries come from the same clusters as the data.
struct RecallData {
  std::vector<std::vector<float>> data = clustered(20200, 32, 50, 42);
  std::vector<std::vector<float>> queries;
  RecallData() {
    queries.assign(data.end() - 200, data.end());
    data.resize(20000);
  }
};

TEST(Recall, ParallelBatchReachesNinetyFivePercent) {
  RecallData d;
  Index index(16, d.data.size(), 16, 200, DistL2{});
  std::vector<std::pair<std::span<const float>, std::uint64_t>> batch;
  for (std::size_t i = 0; i < d.data.size(); ++i) batch.push_back({d.data[i], i});
  index.parallel_insert(batch);
  EXPECT_EQ(index.point_indexation.get_nb_point(), d.data.size());
  double r = recall_at_10(index, d.data, d.queries);
  std::printf("recall@10 (parallel build): %.4f\n", r);
  EXPECT_GE(r, 0.95);
}

TEST(Recall, OneByOneReachesNinetyFivePercent) {
  RecallData d;
  Index index(16, d.data.size(), 16, 200, DistL2{});
  for (std::size_t i = 0; i < d.data.size(); ++i) index.insert(d.data[i], i);
  double r = recall_at_10(index, d.data, d.queries);
  std::printf("recall@10 (one by one): %.4f\n", r);
  EXPECT_GE(r, 0.95);
}

TEST(Recall, CandidateExtensionKeepsListsBoundedAndRecallHigh) {
  RecallData d;
  d.data.resize(5000);
  Index index(8, d.data.size(), 16, 100, DistL2{});
  index.extend_candidates = true;  // as in a reloaded index
  // One at a time: what the extension does to the lists and the recall, apart from the
  // interleaving of a parallel batch, whose graphs (and recall, now and then well below
  // the average on this small clustered set) depend on how the threads were scheduled.
  for (std::size_t i = 0; i < d.data.size(); ++i) index.insert(d.data[i], i);
  for (const auto& layer : index.point_indexation.points_by_layer) {
    for (const auto& p : layer) {
      EXPECT_LE(p->neighbours(0).size(), 16u);
      for (std::size_t l = 1; l < 16; ++l) EXPECT_LE(p->neighbours(l).size(), 8u);
    }
  }
  double r = recall_at_10(index, d.data, d.queries);
  std::printf("recall@10 (with extension): %.4f\n", r);
  EXPECT_GE(r, 0.9);
}

// Every point but the entry point has a neighbour on some layer.
void expect_all_linked(const Index& index, int round) {
  const Point<float>* ep = index.point_indexation.entry_point();
  for (const auto& layer : index.point_indexation.points_by_layer) {
    for (const auto& p : layer) {
      if (p == ep) continue;
      bool linked = false;
      for (std::size_t l = 0; l < NB_MAX_LAYER; ++l) linked = linked || !p->neighbours(l).empty();
      EXPECT_TRUE(linked) << "round " << round << " point " << p->origin_id;
    }
  }
}

TEST(Concurrency, OverlappingFirstInsertionsLinkEveryPoint) {
  // Threads released together into a fresh index: none of them may find the index
  // without entry point and end with a point that nothing links.
  constexpr int kThreads = 6;
  auto data = clustered(kThreads, 4, 2, 5);
  for (int round = 0; round < 300; ++round) {
    Index index(4, 16, 16, 20, DistL2{});
    index.point_indexation.force_level_for_testing(0);
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        index.insert(data[t], t);
      });
    }
    for (auto& th : threads) th.join();
    expect_all_linked(index, round);
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(Concurrency, ParallelBatchIntoAnEmptyIndexLinksEveryPoint) {
  for (int round = 0; round < 50; ++round) {
    auto data = clustered(16, 4, 2, 100 + round);
    Index index(4, 16, 16, 20, DistL2{});
    std::vector<std::pair<std::span<const float>, std::uint64_t>> batch;
    for (std::size_t i = 0; i < data.size(); ++i) batch.push_back({data[i], i});
    index.parallel_insert(batch);
    expect_all_linked(index, round);
  }
}

TEST(Concurrency, InsertsAndSearchesTogetherFindEveryPoint) {
  auto data = clustered(3000, 8, 20, 7);
  Index index(12, data.size(), 16, 100, DistL2{});
  std::atomic<std::size_t> next{0};
  std::atomic<bool> inserting{true};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto single_inserter = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < data.size();) {
      if (i % 100 < 50) {
        index.insert(data[i], i);
      } else {
        // A batch of up to 50 items.
        std::vector<std::pair<std::span<const float>, std::uint64_t>> batch{{data[i], i}};
        for (int j = 0; j < 49; ++j) {
          std::size_t k = next.fetch_add(1);
          if (k >= data.size()) break;
          batch.push_back({data[k], k});
        }
        index.parallel_insert(batch);
      }
      if (std::chrono::steady_clock::now() > deadline) break;
    }
  };
  auto searcher = [&] {
    std::size_t i = 0;
    while (inserting.load()) {
      auto hits = index.search(data[i++ % data.size()], 5, 20);
      ASSERT_LE(hits.size(), 5u);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) threads.emplace_back(single_inserter);
  for (int t = 0; t < 2; ++t) threads.emplace_back(searcher);
  for (int t = 0; t < 3; ++t) threads[t].join();
  inserting = false;
  for (std::size_t t = 3; t < threads.size(); ++t) threads[t].join();
  ASSERT_EQ(index.point_indexation.get_nb_point(), data.size());
  std::size_t missing = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    auto hits = index.search(data[i], 10, 200);
    bool found = std::any_of(hits.begin(), hits.end(), [&](const Neighbour& n) { return n.data_id == i; });
    missing += !found;
  }
  EXPECT_EQ(missing, 0u);
}

}  // namespace
}  // namespace velkan
