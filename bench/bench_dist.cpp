// L2 kernels: velkan's DistL2 (the full sum, and the early-abandoning form against bounds that
// are never reached, reached about halfway and reached early) and, for reference, hnswlib's
// kernel built for this machine. Each kernel is run with its vectors in cache and with vectors
// read from memory: a large array visited in random order, as a graph search reads them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <random>
#include <span>
#include <vector>

#include "bench_dist_hnswlib.h"
#include "core/index/navgraph/dist/dist_l2.h"

namespace {

constexpr std::size_t kInCacheRows = 32;
constexpr std::size_t kFromMemoryBytes = std::size_t{512} << 20;

// Values in [-1, 1): a cheap generator, since the large array takes a few hundred megabytes.
std::vector<float> random_values(std::size_t count, std::uint64_t seed) {
  std::vector<float> v(count);
  std::uint64_t s = seed;
  for (float& x : v) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    x = static_cast<float>(static_cast<std::int32_t>(s >> 32)) * 0x1p-31f;
  }
  return v;
}

const std::vector<float>& large_array() {
  static const std::vector<float> values = random_values(kFromMemoryBytes / sizeof(float), 1);
  return values;
}

// A query and rows of the same length visited in a random order.
struct Visit {
  std::size_t dim;
  std::vector<float> query;
  std::vector<float> own_rows;  // the rows in cache; the large array otherwise
  const float* rows;
  std::vector<std::uint32_t> order;

  Visit(std::size_t d, bool from_memory)
      : dim(d), query(random_values(d, 2)), own_rows(from_memory ? 0 : kInCacheRows * d, 0.0f) {
    if (from_memory) {
      rows = large_array().data();
      order.resize(large_array().size() / d);
    } else {
      own_rows = random_values(kInCacheRows * d, 3);
      rows = own_rows.data();
      order.resize(kInCacheRows);
    }
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), std::mt19937(4));
  }
};

// state.range(0): the dimension; state.range(1): 1 for rows from memory, 0 for rows in cache.
template <class Distance>
void run_l2(benchmark::State& state, Distance distance) {
  const Visit v(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(distance(v.query.data(), v.rows + v.order[i] * v.dim, v.dim));
    if (++i == v.order.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(v.dim * sizeof(float)));
}

void BM_velkan_l2(benchmark::State& state) {
  const velkan::DistL2 d;
  run_l2(state, [&](const float* a, const float* b, std::size_t dim) {
    return d.eval(std::span<const float>(a, dim), std::span<const float>(b, dim));
  });
}
BENCHMARK(BM_velkan_l2)->ArgsProduct({{128, 784}, {0, 1}})->ArgNames({"dim", "memory"});

// hnswlib's squared distance (no root), called through its pointer as hnswlib calls it.
void BM_hnswlib_l2(benchmark::State& state) {
  const std::size_t dim = static_cast<std::size_t>(state.range(0));
  const bench::PeerDistance f = bench::hnswlib_l2(dim);
  run_l2(state, [&](const float* a, const float* b, std::size_t n) { return f(a, b, &n); });
}
BENCHMARK(BM_hnswlib_l2)->ArgsProduct({{128, 784}, {0, 1}})->ArgNames({"dim", "memory"});

// state.range(0): the bound as a percentage of the true distance; 128 floats in cache.
void BM_velkan_l2_bounded(benchmark::State& state) {
  const std::vector<float> a = random_values(128, 5);
  const std::vector<float> b = random_values(128, 6);
  const velkan::DistL2 d;
  std::span<const float> sa(a);
  std::span<const float> sb(b);
  const float full = d.eval(sa, sb);
  const float bound = full * static_cast<float>(state.range(0)) / 100.0f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sa);
    benchmark::DoNotOptimize(d.eval_bounded(sa, sb, bound));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_velkan_l2_bounded)->Arg(200)->Arg(71)->Arg(30);

}  // namespace

BENCHMARK_MAIN();
