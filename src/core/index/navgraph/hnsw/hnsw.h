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

  // Measures the query against the first of the points, and the ones after it that share
  // its paired length, side by side, as eval_until does each; at most kGroup of them.
  // Returns how many were measured (at least one).
  static constexpr std::size_t kGroup = 4;
  std::size_t eval_group(std::span<const T> query, PointT* const* points, std::size_t count,
                         float stop, float* out) const {
    if constexpr (requires(const T* const* b, float* o) {
                    dist_obj.eval_until4(query, b, std::size_t{0}, stop, o);
                  }) {
      if (count >= 4) {
        const T* b[4];
        std::size_t n = 0;
        bool same = true;
        for (std::size_t j = 0; j < 4; ++j) {
          std::span<const T> v = points[j]->values();
          b[j] = v.data();
          const std::size_t nj = std::min(query.size(), v.size());
          if (j == 0) n = nj;
          same = same && nj == n;
        }
        if (same) {
          dist_obj.eval_until4(query, b, n, stop, out);
          return 4;
        }
      }
    }
    out[0] = eval_until(query, points[0]->values(), stop);
    return 1;
  }

  // Asks for a reached point's record (header and the first lines of its vector) before it
  // is measured, so that the memory of several points is on its way at once.
  void prefetch_point(const PointT* p) const noexcept {
    const char* b = reinterpret_cast<const char*>(p);
    const std::size_t bytes = point_indexation.prefetch_bytes();
    for (std::size_t o = 0; o < bytes; o += 64) __builtin_prefetch(b + o);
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
