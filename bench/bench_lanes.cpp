// One query against many vectors, timed per vector: the plain loop (eval), the four-at-a-time
// form (eval_until4), the many-lane kernels on each path (eval_until_many), and, for reference
// only, hnswlib's L2 kernel and a one-chain FMA kernel (both split their sums, so their results
// differ). Dimensions 128 and 784; the vectors in cache (64 of them) or from memory (1 GiB of
// them visited in random order, 16 at a time, as a search visits neighbours). "bounded" runs
// stop at a bound that a quarter of the vectors fall below; the others read every element.
//
// "groups" runs time each path on fewer vectors per call (1 to 16), in cache; "fastest" is the
// default choice, which takes the kernel by the size of the group.
//
// Timings are the minimum of 5 repetitions (the "_min" rows): the machine is shared.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bench_lanes_native.h"
#include "core/index/navgraph/dist/dist_l2.h"
#include "core/index/navgraph/dist/dist_lanes.h"

namespace {

using velkan::DistL2;
using velkan::LanePath;

constexpr std::size_t kBatch = 256;  // vectors per timed iteration
constexpr std::size_t kCacheVectors = 64;
constexpr std::size_t kMemoryBytes = std::size_t{1} << 30;

enum class Placement { cache, memory };

struct Data {
  std::size_t dim = 0;
  Placement placement = Placement::cache;
  std::unique_ptr<float, decltype(&std::free)> store{nullptr, &std::free};
  std::vector<const float*> order;  // the visiting order, a multiple of kBatch long
  std::vector<float> query;
  float bound = 0.0f;
};

// The vectors of one dimension and placement; only the last one asked for is kept.
const Data& data(std::size_t dim, Placement placement) {
  static Data d;
  if (d.store && d.dim == dim && d.placement == placement) return d;
  d.store.reset();
  d.order.clear();
  d.dim = dim;
  d.placement = placement;
  const std::size_t count = placement == Placement::cache
                                ? kCacheVectors
                                : kMemoryBytes / (dim * sizeof(float)) / kBatch * kBatch;
  d.store.reset(static_cast<float*>(std::aligned_alloc(64, count * dim * sizeof(float))));
  std::mt19937 rng(42);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  for (std::size_t i = 0; i < count * dim; ++i) d.store.get()[i] = noise(rng);
  d.query.resize(dim);
  for (auto& x : d.query) x = noise(rng);
  std::vector<std::size_t> index(std::max(count, std::size_t{64} * kBatch));
  for (std::size_t i = 0; i < index.size(); ++i) index[i] = i % count;
  std::shuffle(index.begin(), index.end(), rng);
  for (std::size_t i : index) d.order.push_back(d.store.get() + i * dim);
  std::vector<float> dists;
  for (std::size_t i = 0; i < 4096; ++i) {
    dists.push_back(
        DistL2{}.eval(std::span<const float>(d.query), std::span<const float>(d.order[i], dim)));
  }
  std::nth_element(dists.begin(), dists.begin() + dists.size() / 4, dists.end());
  d.bound = dists[dists.size() / 4];
  return d;
}

enum class Method { plain, until4, many, fastest, hnswlib, fma16 };

void run(benchmark::State& state, Method method, LanePath path, std::size_t dim,
         Placement placement, bool bounded, std::size_t group = velkan::kMaxLanes) {
  const Data& d = data(dim, placement);
  const DistL2 dist;
  const std::span<const float> q(d.query);
  const float bound = bounded ? d.bound : std::numeric_limits<float>::infinity();
  const float stop = DistL2::abandon_threshold(bound);
  velkan::bench::PeerL2 peer = nullptr;
  if (method == Method::hnswlib) peer = velkan::bench::hnswlib_l2(dim);
  if (method == Method::fma16) peer = velkan::bench::fma16_l2();
  if ((method == Method::many && !velkan::lane_path_runs(path)) ||
      ((method == Method::hnswlib || method == Method::fma16) && peer == nullptr)) {
    state.SkipWithError("not on this processor");
    return;
  }
  alignas(64) float out[kBatch];
  std::size_t pos = 0;
  for (auto _ : state) {
    const float* const* v = d.order.data() + pos;
    switch (method) {
      case Method::plain:
        for (std::size_t k = 0; k < kBatch; ++k) {
          out[k] = dist.eval_bounded(q, std::span<const float>(v[k], dim), bound);
        }
        break;
      case Method::until4:
        for (std::size_t k = 0; k < kBatch; k += 4) dist.eval_until4(q, v + k, dim, stop, out + k);
        break;
      case Method::many:
        for (std::size_t k = 0; k < kBatch; k += group) {
          dist.eval_until_many(path, q, v + k, group, dim, stop, out + k);
        }
        break;
      case Method::fastest:
        for (std::size_t k = 0; k < kBatch; k += group) {
          dist.eval_until_many(q, v + k, group, dim, stop, out + k);
        }
        break;
      case Method::hnswlib:
      case Method::fma16:
        for (std::size_t k = 0; k < kBatch; ++k) out[k] = peer(q.data(), v[k], &dim);
        break;
    }
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
    pos += kBatch;
    if (pos == d.order.size()) pos = 0;
  }
  state.counters["per_vector"] = benchmark::Counter(
      kBatch, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

double minimum(const std::vector<double>& x) { return *std::min_element(x.begin(), x.end()); }

void register_all() {
  struct Variant {
    const char* name;
    Method method;
    LanePath path;
    bool bounded;
  };
  const Variant variants[] = {
      {"plain", Method::plain, LanePath::portable, false},
      {"until4", Method::until4, LanePath::portable, false},
      {"many_portable", Method::many, LanePath::portable, false},
      {"many_avx2", Method::many, LanePath::avx2, false},
      {"many_avx512", Method::many, LanePath::avx512, false},
      {"hnswlib_fma", Method::hnswlib, LanePath::portable, false},
      {"fma16", Method::fma16, LanePath::portable, false},
      {"plain_bounded", Method::plain, LanePath::portable, true},
      {"until4_bounded", Method::until4, LanePath::portable, true},
      {"many_avx2_bounded", Method::many, LanePath::avx2, true},
      {"many_avx512_bounded", Method::many, LanePath::avx512, true},
  };
  const Variant grouped[] = {
      {"until4", Method::many, LanePath::portable, false},
      {"avx2", Method::many, LanePath::avx2, false},
      {"avx512", Method::many, LanePath::avx512, false},
      {"fastest", Method::fastest, LanePath::portable, false},
  };
  for (const Variant& v : grouped) {
    for (std::size_t dim : {128, 784}) {
      for (std::size_t group : {1, 2, 4, 8, 16}) {
        const std::string name = std::string("groups/") + v.name + "/" + std::to_string(group) +
                                 "/" + std::to_string(dim);
        benchmark::RegisterBenchmark(name.c_str(),
                                     [=](benchmark::State& state) {
                                       run(state, v.method, v.path, dim, Placement::cache, false,
                                           group);
                                     })
            ->Repetitions(5)
            ->ReportAggregatesOnly(true)
            ->ComputeStatistics("min", minimum);
      }
    }
  }
  for (Placement placement : {Placement::cache, Placement::memory}) {
    for (std::size_t dim : {128, 784}) {
      for (const Variant& v : variants) {
        const std::string name = std::string(v.name) + "/" + std::to_string(dim) +
                                 (placement == Placement::cache ? "/cache" : "/memory");
        benchmark::RegisterBenchmark(name.c_str(),
                                     [=](benchmark::State& state) {
                                       run(state, v.method, v.path, dim, placement, v.bounded);
                                     })
            ->Repetitions(5)
            ->ReportAggregatesOnly(true)
            ->ComputeStatistics("min", minimum);
      }
    }
  }
}

// Registered before main runs them.
const bool registered = (register_all(), true);

}  // namespace

BENCHMARK_MAIN();
