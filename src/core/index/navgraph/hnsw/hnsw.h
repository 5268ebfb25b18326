// One index for one element type and one distance.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/index/navgraph/hnsw/point_indexation.h"
#include "core/index/navgraph/targets.h"
#include "platform/debug_format.h"
#include "platform/log.h"

namespace velkan {

inline constexpr std::uint64_t MAX_NB_CONNECTION = 256;

template <class T, class D>
class Hnsw {
 public:
  using Elem = T;
  using Dist = D;
  using PointT = Point<T>;

  // Hnsw::new. The point store (and its level generator) is built before the neighbour
  // limit is tested, as callers observe.
  Hnsw(std::uint64_t max_nb_connection, std::uint64_t nb_elements, std::uint64_t nb_layer,
       std::uint64_t ef_construction, D dist)
      : point_indexation(max_nb_connection, clamp_layers(nb_layer), nb_elements),
        ef_construction(ef_construction),
        max_nb_connection(max_nb_connection),
        nb_layer(clamp_layers(nb_layer)),
        dist_obj(dist) {
    if (max_nb_connection > MAX_NB_CONNECTION) {
      std::fputs("error max_nb_connection must be less equal than 256\n", stdout);
      std::fflush(stdout);
      std::exit(1);
    }
    VELKAN_INFO(targets::kHnsw, "Hnsw max_nb_connection {}", max_nb_connection);
    VELKAN_INFO(targets::kHnsw, "Hnsw nb elements {}", nb_elements);
    VELKAN_INFO(targets::kHnsw, "Hnsw ef_construction {}", ef_construction);
    VELKAN_INFO(targets::kHnsw, "Hnsw distance {}", debug_str(D::type_name));
    VELKAN_INFO(targets::kHnsw, "Hnsw extend candidates {}", false);
  }

  // A reloaded index: every field comes from the dump; nothing is logged or checked.
  Hnsw(PointStoreParts<T>&& points, std::uint64_t ef_construction, std::uint64_t max_nb_connection,
       std::uint64_t nb_layer, D dist)
      : point_indexation(std::move(points)),
        ef_construction(ef_construction),
        max_nb_connection(max_nb_connection),
        nb_layer(nb_layer),
        dist_obj(dist) {}

  Hnsw(const Hnsw&) = delete;
  Hnsw& operator=(const Hnsw&) = delete;

  using Heap = std::vector<PointWithOrder<T>>;

  // Best-first search of one layer from ep; the ef nearest points reached, as a max-heap.
  Heap search_layer(std::span<const T> query, PointT* ep, std::uint64_t ef,
                    std::uint8_t layer) const;
  // The k nearest neighbours of one query, nearest first.
  std::vector<Neighbour> search(std::span<const T> query, std::uint64_t knbn,
                                std::uint64_t ef_search) const;
  // One answer per query, in query order, searched on the worker pool.
  std::vector<std::vector<Neighbour>> parallel_search(std::span<const std::span<const T>> queries,
                                                      std::uint64_t knbn,
                                                      std::uint64_t ef_search) const;

  // Inserts one vector under its data id: creation, descent, per-layer selection, reverse
  // links, entry-point update.
  void insert(std::span<const T> data, std::uint64_t origin_id);
  // The insertion of the index without vectors: registers the point, takes it as entry point
  // when there is none, and otherwise fails on the distance it cannot have.
  void insert_slice(std::span<const T> data, std::uint64_t origin_id);
  // Inserts every pair on the worker pool.
  void parallel_insert(std::span<const std::pair<std::span<const T>, std::uint64_t>> data);

  // Chooses at most limit neighbours among the candidates (nearest on top, negated
  // distances): all when they fit, else the diversity rule.
  void select_neighbours(std::span<const T> data, Heap& candidates, std::size_t limit,
                         std::uint8_t layer, bool extend, Heap& selected) const;
  // Links every forward entry of the new point back to it, layer by layer.
  void reverse_update_neighbourhood(PointT& new_point) const;

  float eval(std::span<const T> a, const PointT& b) const { return dist_obj.eval(a, b.values()); }

  // Distances whose running sum never decreases can stop reading once it proves that the
  // result is not below a bound (used only where a comparison is all that matters).
  static constexpr bool kAbandons = requires(const D& d, std::span<const T> v) {
    D::abandon_threshold(0.0f);
    d.eval_until(v, v, 0.0f);
  };

  // A distance that calls the caller's function: its calls stay in the plain order.
  static constexpr bool kCallsCaller = requires(const D& d) { d.dist_function_ptr; };

  // What eval_until needs to decide "below bound": work it out once per bound.
  static float stop_for(float bound) {
    if constexpr (kAbandons) {
      return D::abandon_threshold(bound);
    } else {
      return bound;
    }
  }

  // The exact distance when it is below the bound that stop came from; otherwise some value
  // not below that bound.
  float eval_until(std::span<const T> a, std::span<const T> b, float stop) const {
    if constexpr (kAbandons) {
      return dist_obj.eval_until(a, b, stop);
    } else {
      return dist_obj.eval(a, b);
    }
  }

  // Distances that measure many vectors at once, one SIMD lane each.
  static constexpr bool kLanes =
      requires(const D& d, std::span<const T> v, const T* const* b, float* o) {
    d.eval_until_many(v, b, std::size_t{0}, std::size_t{0}, 0.0f, o);
  };

  // The most points one eval_group call measures.
  static constexpr std::size_t kGroup = 16;

  // Measures the query against the first of the points, and the ones after it whose paired
  // length is the same, side by side, as eval_until does each; at most kGroup of them.
  // Returns how many were measured (at least one). common is the store's common length when
  // it has one: every registered vector has that length and lies in its record, so each is
  // read in place without its header; a point not yet registered is in no list, hence never
  // among these. Else kMixedLengths, and each point's header says where its vector is.
  std::size_t eval_group(std::span<const T> query, PointT* const* points, std::size_t count,
                         float stop, float* out,
                         std::uint64_t common = PointIndexation<T>::kMixedLengths) const {
    if constexpr (kLanes) {
      const T* b[kGroup];
      const std::size_t most = std::min(count, kGroup);
      std::size_t m = 0;
      std::size_t n;
      if (common != PointIndexation<T>::kMixedLengths) {
        n = std::min<std::uint64_t>(query.size(), common);
        for (; m < most; ++m) b[m] = PointT::values_of(points[m]);
      } else {
        n = std::min(query.size(), points[0]->size());
        for (; m < most; ++m) {
          if (std::min(query.size(), points[m]->size()) != n) break;
          b[m] = points[m]->values().data();
        }
      }
      dist_obj.eval_until_many(query, b, m, n, stop, out);
      return m;
    } else {
      out[0] = eval_until(query, points[0]->values(), stop);
      return 1;
    }
  }

  // Asks for a reached point's vector (and, when the store's vectors differ in length, its
  // header) before it is measured, so that the memory of several points is on its way at
  // once; the processor streams the rest of a long vector by itself.
  void prefetch_point(const PointT* p, std::uint64_t common) const noexcept {
    const char* b = reinterpret_cast<const char*>(p);
    if (common != PointIndexation<T>::kMixedLengths) {
      b += sizeof(PointT);
      const std::size_t bytes = std::min<std::uint64_t>(common * sizeof(T), 16 * 64);
      for (std::size_t o = 0; o < bytes; o += 64) __builtin_prefetch(b + o);
    } else {
      const std::size_t bytes = point_indexation.prefetch_bytes();
      for (std::size_t o = 0; o < bytes; o += 64) __builtin_prefetch(b + o);
    }
  }

  // A point that a search may expand: its header (lock and list) and where its layer-0 list
  // is, so that prefetch_list finds both at hand.
  void prefetch_candidate(const PointT* p, std::uint32_t seq) const noexcept {
    __builtin_prefetch(p);
    point_indexation.prefetch_list0_hint(seq);
  }

  // The first lines of the layer-0 list of the point that a search expands next.
  void prefetch_list(std::uint32_t seq) const noexcept {
    const char* list = reinterpret_cast<const char*>(point_indexation.list0_hint(seq));
    for (std::size_t o = 0; o < 3 * 64; o += 64) __builtin_prefetch(list + o);
  }

  static std::uint64_t clamp_layers(std::uint64_t nb_layer) {
    return nb_layer < NB_MAX_LAYER ? nb_layer : NB_MAX_LAYER;
  }

  PointIndexation<T> point_indexation;
  const std::uint64_t ef_construction;
  const std::uint64_t max_nb_connection;
  const std::uint64_t nb_layer;
  const D dist_obj;
  bool extend_candidates = false;
  bool keep_discarded = false;
};

}  // namespace velkan

// clang-format off
#include "core/index/navgraph/hnsw/hnsw_search.h"
#include "core/index/navgraph/hnsw/hnsw_insert.h"
// clang-format on
