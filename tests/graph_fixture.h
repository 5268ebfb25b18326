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
  template <class T>
  void eval_until_many(std::span<const T> a, const T* const* b, std::size_t count, std::size_t n,
                       float stop, float* out) const {
    calls->fetch_add(static_cast<int>(count));
    D::eval_until_many(a, b, count, n, stop, out);
  }
};

inline std::unique_ptr<TestIndex> make_index(std::uint64_t m = 16, std::uint64_t ef_c = 32) {
  return std::make_unique<TestIndex>(m, 100, 16, ef_c, CountingDist{});
}

// Appends a point with the given level, bypassing the level generator.
template <class T, class D>
Point<T>* place(Hnsw<T, D>& index, std::uint8_t layer, std::vector<T> values, std::uint64_t id) {
  return index.point_indexation.add_point(std::span<const T>(values), id, layer);
}

// Sets from's list on a layer (distances as given; searches never read them).
template <class T>
void link(Point<T>* from, std::uint8_t layer, std::vector<Point<T>*> to) {
  std::vector<Link> links;
  for (Point<T>* p : to) links.push_back(Link{p->seq, 0.0f});
  std::unique_lock lock(from->neighbourhood_lock);
  from->neighbours_mut(layer).assign(links.data(), links.size());
}

// A stored list's entries with their points.
template <class T, class D>
std::vector<PointWithOrder<T>> entries(const Hnsw<T, D>& index, const Point<T>* p,
                                       std::size_t layer) {
  std::shared_lock lock(p->neighbourhood_lock);
  return index.point_indexation.entries(p->neighbours(layer));
}

// The ids of a stored list's points, in list order.
template <class T, class D>
std::vector<PointId> ids_of(const Hnsw<T, D>& index, const Point<T>* p, std::size_t layer) {
  std::vector<PointId> out;
  for (const auto& e : entries(index, p, layer)) out.push_back(e.point->p_id);
  return out;
}

// The same for a list taken out of a point.
template <class T, class D>
std::vector<PointId> ids_of(const Hnsw<T, D>& index, const NeighbourList& list) {
  std::vector<PointId> out;
  for (const Link& e : list) out.push_back(index.point_indexation.point(e.seq)->p_id);
  return out;
}

}  // namespace velkan::testing
