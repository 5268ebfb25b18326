// Hand-built graphs for tests: points placed on chosen layers with chosen lists, and a
// one-dimensional test distance that counts its evaluations.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/index/navgraph/hnsw/hnsw.h"

namespace velkan::testing {

// |a0 - b0| (the first elements only); counts every evaluation.
struct CountingDist {
  static constexpr std::string_view type_name = "velkan::core::index::navgraph::dist::Counting";
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  float eval(std::span<const float> a, std::span<const float> b) const {
    calls->fetch_add(1);
    if (a.empty() || b.empty()) return 0.0f;
    return std::fabs(a[0] - b[0]);
  }
};

using TestIndex = Hnsw<float, CountingDist>;

// A built-in distance with every one of its forms (the faster ones included) counting the
// vectors it measures.
template <class D>
struct Counted : D {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  template <class T>
  float eval(std::span<const T> a, std::span<const T> b) const {
    calls->fetch_add(1);
    return D::eval(a, b);
  }
  template <class T>
  float eval_until(std::span<const T> a, std::span<const T> b, float stop) const {
    calls->fetch_add(1);
    return D::eval_until(a, b, stop);
  }
  template <class T>
  void eval_until4(std::span<const T> a, const T* const* b, std::size_t n, float stop,
                   float* out) const {
    calls->fetch_add(4);
    D::eval_until4(a, b, n, stop, out);
  }
};

inline std::unique_ptr<TestIndex> make_index(std::uint64_t m = 16, std::uint64_t ef_c = 32) {
  return std::make_unique<TestIndex>(m, 100, 16, ef_c, CountingDist{});
}

// Appends a point with the given level, bypassing the level generator.
template <class T, class D>
Point<T>* place(Hnsw<T, D>& index, std::uint8_t layer, std::vector<T> values, std::uint64_t id) {
  auto& store = index.point_indexation;
  std::unique_lock lock(store.layers_lock);
  auto& list = store.points_by_layer[layer];
  auto rank = static_cast<std::int32_t>(list.size());
  list.push_back(std::make_unique<Point<T>>(std::span<const T>(values), id, PointId{layer, rank}));
  store.assign_seq(*list.back());
  return list.back().get();
}

// Sets from's list on a layer (distances as given; searches never read them).
template <class T>
void link(Point<T>* from, std::uint8_t layer, std::vector<Point<T>*> to) {
  from->neighbourhood[layer].clear();
  for (Point<T>* p : to) from->neighbourhood[layer].push_back({p, 0.0f});
}

}  // namespace velkan::testing
