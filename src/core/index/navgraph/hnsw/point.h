// A graph node and the distance-carrying entry of every search heap.
//
// A point is one record in its store: a 64-byte header, then its own copy of the vector,
// 64-byte aligned, so that a search reaching a point reads its vector from whole cache
// lines and nothing else. Its 16 neighbour lists are one list for layer 0 in the header and,
// only for points that have entries above layer 0, a small array for the layers above; a list
// that does not exist is empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

#include "core/index/navgraph/dist/element_types.h"
#include "core/index/navgraph/hnsw/neighbour_list.h"
#include "core/index/navgraph/hnsw/point_id.h"
#include "platform/rw_spin_lock.h"

namespace velkan {

// Number of neighbour lists of every point, and the largest layer count of an index.
inline constexpr std::size_t NB_MAX_LAYER = 16;

// A point's internal dense number within its store, not yet given.
inline constexpr std::uint32_t kNoSeq = 0xFFFFFFFF;

inline constexpr std::size_t kPointAlign = 64;

template <class T>
struct alignas(kPointAlign) Point {
  // Bytes of the record for a vector of n elements: the header, then the elements.
  static constexpr std::size_t record_size(std::size_t n) noexcept {
    if constexpr (std::is_same_v<T, NoData>) {
      return sizeof(Point);
    } else {
      return sizeof(Point) + n * sizeof(T);
    }
  }

  // Bytes of a vector of n elements.
  static constexpr std::size_t vector_bytes(std::size_t n) noexcept {
    return record_size(n) - sizeof(Point);
  }
  // Room a record keeps after its header at the least: a vector kept apart (far, of
  // vector_bytes) leaves its address there.
  static constexpr std::size_t kMinRoom = std::is_same_v<T, NoData> ? 0 : kPointAlign;

  // Builds the point with room for n elements, in memory aligned to kPointAlign, the vector
  // after the header or, when far is given, in far. The elements are left for the caller to
  // write through values_mut() before anything reads them (the store's make_point copies a
  // caller's vector so).
  static Point* create_unfilled(void* memory, std::size_t n, std::uint64_t origin_id, PointId p_id,
                                void* far = nullptr) {
    auto* p = ::new (memory) Point(n, origin_id, p_id);
    if constexpr (!std::is_same_v<T, NoData>) {
      if (far != nullptr) {
        p->far = true;
        ::new (p + 1) T*(static_cast<T*>(far));
      }
    }
    return p;
  }

  Point(const Point&) = delete;
  Point& operator=(const Point&) = delete;
  ~Point() { release_lists(); }

  // Where the vector of p starts, without reading p: for a point not far.
  static const T* values_of(const Point* p) noexcept {
    return reinterpret_cast<const T*>(reinterpret_cast<const std::byte*>(p) + sizeof(Point));
  }

  std::span<const T> values() const noexcept {
    if constexpr (std::is_same_v<T, NoData>) {
      return {};
    } else {
      return {values_begin(), static_cast<std::size_t>(length)};
    }
  }
  // The vector, for filling a record made by create_unfilled.
  std::span<T> values_mut() noexcept requires(!std::is_same_v<T, NoData>) {
    return {values_begin(), static_cast<std::size_t>(length)};
  }
  // The vector's length (for NoData, the only thing recorded).
  std::size_t size() const noexcept { return static_cast<std::size_t>(length); }

  // List l, empty when the point has none there. Caller holds neighbourhood_lock.
  const NeighbourList& neighbours(std::size_t layer) const noexcept {
    if (layer == 0) return list0;
    if (layer <= nb_upper) return upper[layer - 1];
    return empty_list();
  }

  // List l, made when missing. Caller holds neighbourhood_lock for writing.
  NeighbourList& neighbours_mut(std::size_t layer) {
    if (layer == 0) return list0;
    if (layer > nb_upper) grow_upper(layer);
    return upper[layer - 1];
  }

  // How many lists exist: 1 + the highest layer with a list (0 after teardown).
  std::size_t nb_lists() const noexcept { return released ? 0 : std::size_t{1} + nb_upper; }

  // Empties every list and gives back their storage.
  void release_lists() noexcept {
    list0.release();
    for (std::size_t l = 0; l < nb_upper; ++l) upper[l].~NeighbourList();
    std::free(upper);
    upper = nullptr;
    nb_upper = 0;
  }

  // Guards all lists together.
  mutable RwSpinLock neighbourhood_lock;
  // Dense number of the point in its store, given before anything links to it.
  std::uint32_t seq = kNoSeq;
  const std::uint64_t origin_id;
  PointId p_id;
  const std::uint64_t length;
  NeighbourList list0;
  NeighbourList* upper = nullptr;
  std::uint8_t nb_upper = 0;
  // Set by teardown, which leaves no list at all.
  bool released = false;
  // The vector is kept apart, at the address the record holds after its header.
  bool far = false;

 private:
  Point(std::size_t n, std::uint64_t origin_id_, PointId p_id_)
      : origin_id(origin_id_), p_id(p_id_), length(n) {}

  T* values_begin() noexcept {
    auto* in_place = reinterpret_cast<T*>(reinterpret_cast<std::byte*>(this) + sizeof(Point));
    return far ? *reinterpret_cast<T**>(in_place) : in_place;
  }
  const T* values_begin() const noexcept { return const_cast<Point*>(this)->values_begin(); }

  void grow_upper(std::size_t layer) {
    const std::size_t n = layer;  // lists for layers 1..layer
    auto* grown = static_cast<NeighbourList*>(std::malloc(n * sizeof(NeighbourList)));
    if (grown == nullptr) throw std::bad_alloc();
    // A list's bytes move as they are: it holds a pointer or one entry, never its own address.
    if (nb_upper != 0)
      std::memcpy(static_cast<void*>(grown), upper, nb_upper * sizeof(NeighbourList));
    for (std::size_t l = nb_upper; l < n; ++l) ::new (grown + l) NeighbourList();
    std::free(upper);
    upper = grown;
    nb_upper = static_cast<std::uint8_t>(n);
  }

  static const NeighbourList& empty_list() noexcept {
    static const NeighbourList empty;
    return empty;
  }
};

// Ordered by dist_to_ref alone. Searches store negated distances to put the nearest on top
// of a max-heap.
template <class T>
struct PointWithOrder {
  PointWithOrder() = default;
  PointWithOrder(Point<T>* p, float d) : point(p), dist_to_ref(d), seq(p->seq) {}
  PointWithOrder(Point<T>* p, float d, std::uint32_t s) : point(p), dist_to_ref(d), seq(s) {}

  Point<T>* point = nullptr;
  float dist_to_ref = 0.0f;
  std::uint32_t seq = kNoSeq;

  friend bool operator<(const PointWithOrder& a, const PointWithOrder& b) noexcept {
    return a.dist_to_ref < b.dist_to_ref;
  }
};

}  // namespace velkan
