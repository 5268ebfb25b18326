// DistL2 on 128 floats: the full sum against the early-abandoning form, with a bound that is
// never reached (the whole vector is read) and with one reached about halfway.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
#include <span>
#include <vector>

#include "core/index/navgraph/dist/dist_l2.h"

namespace {

constexpr std::size_t kDim = 128;

struct Pair {
  std::vector<float> a;
  std::vector<float> b;
};

Pair make_pair_of_vectors() {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  Pair p{std::vector<float>(kDim), std::vector<float>(kDim)};
  for (std::size_t i = 0; i < kDim; ++i) {
    p.a[i] = noise(rng);
    p.b[i] = noise(rng);
  }
  return p;
}

void BM_eval(benchmark::State& state) {
  const Pair p = make_pair_of_vectors();
  const velkan::DistL2 d;
  std::span<const float> a(p.a);
  std::span<const float> b(p.b);
  for (auto _ : state) {
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(d.eval(a, b));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_eval);

// state.range(0): the bound as a percentage of the true distance.
void BM_eval_bounded(benchmark::State& state) {
  const Pair p = make_pair_of_vectors();
  const velkan::DistL2 d;
  std::span<const float> a(p.a);
  std::span<const float> b(p.b);
  const float full = d.eval(a, b);
  const float bound = full * static_cast<float>(state.range(0)) / 100.0f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(d.eval_bounded(a, b, bound));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_eval_bounded)->Arg(200)->Arg(71)->Arg(30);

}  // namespace

BENCHMARK_MAIN();
