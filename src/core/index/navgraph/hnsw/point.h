// A graph node with its 16 neighbour lists, and the distance-carrying entry that fills
// those lists and every search heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "core/index/navgraph/dist/element_types.h"
#include "core/index/navgraph/hnsw/neighbour.h"
#include "core/index/navgraph/hnsw/point_id.h"

namespace velkan {

// Number of neighbour lists of every point, and the largest layer count of an index.
inline constexpr std::size_t NB_MAX_LAYER = 16;

// A point's own copy of its vector, never changed after creation.
template <class T>
class PointData {
 public:
  explicit PointData(std::span<const T> data) : values_(data.begin(), data.end()) {}
  // Takes over a vector already decoded for this point (a reload).
  explicit PointData(std::vector<T>&& values) : values_(std::move(values)) {}
  std::span<const T> span() const noexcept { return values_; }
  std::size_t size() const noexcept { return values_.size(); }

 private:
  std::vector<T> values_;
};

// A vector without elements keeps only its length.
template <>
class PointData<NoData> {
 public:
  explicit PointData(std::span<const NoData> data) : size_(data.size()) {}
  std::span<const NoData> span() const noexcept { return {}; }
  std::size_t size() const noexcept { return size_; }

 private:
  std::size_t size_;
};

// A point's internal dense number within its store, not yet given.
inline constexpr std::uint32_t kNoSeq = 0xFFFFFFFF;

template <class T>
struct Point;

// Ordered by dist_to_ref alone. Searches store negated distances to put the nearest on top
// of a max-heap.
template <class T>
struct PointWithOrder {
  PointWithOrder() = default;
  PointWithOrder(Point<T>* p, float d) : point(p), dist_to_ref(d), seq(p->seq) {}
  PointWithOrder(Point<T>* p, float d, std::uint32_t s) : point(p), dist_to_ref(d), seq(s) {}

  Point<T>* point = nullptr;
  float dist_to_ref = 0.0f;
  // A copy of the point's dense number (it fills what would be padding), so that a search
  // can tell a visited neighbour without reading the neighbour's own record.
  std::uint32_t seq = kNoSeq;

  friend bool operator<(const PointWithOrder& a, const PointWithOrder& b) noexcept {
    return a.dist_to_ref < b.dist_to_ref;
  }
};

template <class T>
using NeighbourList = std::vector<PointWithOrder<T>>;

template <class T>
struct Point {
  Point(std::span<const T> values, std::uint64_t origin_id_, PointId p_id_)
      : p_id(p_id_), origin_id(origin_id_), data(values), neighbourhood(NB_MAX_LAYER) {}
  Point(PointData<T>&& values, std::uint64_t origin_id_, PointId p_id_)
      : p_id(p_id_), origin_id(origin_id_), data(std::move(values)), neighbourhood(NB_MAX_LAYER) {}

  Point(const Point&) = delete;
  Point& operator=(const Point&) = delete;

  // Copies every neighbour list (16, layer 0 first) under one read lock.
  std::vector<std::vector<Neighbour>> get_neighborhood_id() const {
    std::shared_lock lock(neighbourhood_lock);
    std::vector<std::vector<Neighbour>> out;
    out.reserve(neighbourhood.size());
    for (const auto& list : neighbourhood) {
      auto& ids = out.emplace_back();
      ids.reserve(list.size());
      for (const auto& e : list) {
        ids.push_back(Neighbour{e.point->origin_id, e.dist_to_ref, e.point->p_id});
      }
    }
    return out;
  }

  // The id and the vector come first: a search reads both of every point it reaches, so
  // they share one cache line.
  const PointId p_id;
  // Dense number of the point in its store, given once when the store registers the point
  // (before anything links to it); kNoSeq for a point outside any store.
  std::uint32_t seq = kNoSeq;
  const std::uint64_t origin_id;
  const PointData<T> data;
  // List l holds the neighbours on layer l; teardown leaves no list at all.
  std::vector<NeighbourList<T>> neighbourhood;
  // Guards all lists of neighbourhood together.
  mutable std::shared_mutex neighbourhood_lock;
};

}  // namespace velkan
