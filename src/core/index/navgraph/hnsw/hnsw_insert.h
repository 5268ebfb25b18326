// Insertion: point creation, descent, per-layer neighbour selection, candidate extension,
// reverse links and the entry-point update.
#pragma once

#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>

#include "core/index/navgraph/hnsw/hnsw.h"
#include "core/index/navgraph/hnsw/point_order.h"
#include "platform/failure.h"
#include "platform/worker_pool.h"

namespace velkan {

// The same entries with negated distances: the nearest on top.
template <class T>
std::vector<PointWithOrder<T>> from_positive_binaryheap_to_negative_binary_heap(
    const std::vector<PointWithOrder<T>>& heap) {
  std::vector<PointWithOrder<T>> out;
  if (!heap.empty()) out.reserve(heap.size());
  for (const PointWithOrder<T>& p : heap) {
    // A negative entry would flip sign and break the non-positive distances that select_neighbours
    // checks. Example: 0.3 and 1.2 become -0.3 and -1.2, so the entry at 0.3 pops first.
    VELKAN_CHECK(p.dist_to_ref >= 0.0f, "assertion failed: p.dist_to_ref >= 0.");
    heap_push(out, {p.point, -p.dist_to_ref, p.seq});
  }
  VELKAN_TRACE(targets::kHnsw,
               "from_positive_binaryheap_to_negative_binary_heap nb points in out {} {} ",
               heap.size(), out.size());
  return out;
}

// Empties candidates, a heap of negated distances, into selected with positive distances, nearest
// first. Candidates that fit within limit are all taken unless layer 0 extension is asked;
// extension happens only when they fit, and in every other case the diversity rule chooses.
template <class T, class D>
void Hnsw<T, D>::select_neighbours(std::span<const T> data, Heap& candidates, std::size_t limit,
                                   std::uint8_t layer, bool extend, Heap& selected) const {
  VELKAN_TRACE(targets::kHnsw, "entering select_neighbours : nb candidates: {}", candidates.size());
  selected.clear();
  const bool fits = candidates.size() <= limit;
  // Example: limit 4, three candidates on layer 2: all three are taken with no distance measured
  // between them.
  if (fits && !(layer == 0 && extend)) {
    while (!candidates.empty()) {
      PointWithOrder<T> p = heap_pop(candidates);
      VELKAN_CHECK(-p.dist_to_ref >= 0.0f, "assertion failed: -p.dist_to_ref >= 0.");
      selected.push_back({p.point, -p.dist_to_ref, p.seq});
    }
    return;
  }
  if (fits) {
    // Widen with the candidates' own layer-0 neighbours, each measured once.
    std::unordered_map<PointId, PointT*, PointIdHash> known;
    for (const PointWithOrder<T>& c : candidates) known.emplace(c.point->p_id, c.point);
    std::unordered_map<PointId, PointT*, PointIdHash> added;
    for (const auto& [id, c] : known) {
      std::shared_lock lock(c->neighbourhood_lock);
      for (const Link& e : c->neighbours(0)) {
        PointT* p = point_indexation.point(e.seq);
        const PointId q = p->p_id;
        if (known.contains(q)) continue;
        added.emplace(q, p);
      }
    }
    VELKAN_TRACE(targets::kHnsw, "select neighbours extend candidates from  : {} adding : {}",
                 candidates.size(), added.size());
    for (const auto& [id, q] : added) heap_push(candidates, {q, -eval(data, *q)});
  }
  // Diversity rule: keep a candidate only when it is strictly closer to the new point than
  // to every neighbour kept before it.
  while (!candidates.empty() && selected.size() < limit) {
    PointWithOrder<T> e = heap_pop(candidates);
    VELKAN_CHECK(e.dist_to_ref <= 0.0f, "assertion failed: e_p.dist_to_ref <= 0.");
    const float d_e = -e.dist_to_ref;
    // Rejected when its distance to a kept neighbour is at most d_e: only that comparison
    // matters, so each distance may stop as soon as it is known to exceed d_e.
    const float stop = stop_for(std::nextafter(d_e, std::numeric_limits<float>::infinity()));
    const std::span<const T> candidate = e.point->values();
    bool keep = true;
    if constexpr (kCallsCaller) {
      // The caller's function sees exactly the comparisons made, in order.
      for (const PointWithOrder<T>& s : selected) {
        // Ties reject: with d_e 0.5 and a kept neighbour exactly 0.5 from the candidate, the
        // candidate is dropped.
        if (d_e >= eval(candidate, *s.point)) {
          keep = false;
          break;
        }
      }
    } else {
      PointT* group[kGroup];
      float d[kGroup];
      for (std::size_t j = 0; keep && j < selected.size();) {
        const std::size_t count = std::min(kGroup, selected.size() - j);
        for (std::size_t k = 0; k < count; ++k) group[k] = selected[j + k].point;
        // eval_group may handle fewer than count points; j advances by the m it reports, and the
        // loop stops once keep turns false.
        const std::size_t m = eval_group(candidate, group, count, stop, d);
        for (std::size_t k = 0; k < m; ++k) keep = keep && !(d_e >= d[k]);
        j += m;
      }
    }
    if (keep) {
      VELKAN_TRACE(targets::kHnsw, "inserting neighbours : {} ", e.point->p_id);
      selected.push_back({e.point, d_e, e.seq});
    } else {
      VELKAN_TRACE(targets::kHnsw, "discarded neighbours : {} ", e.point->p_id);
    }
  }
  // The neighbour dump is built only when tracing is on, then written in one call.
  if (log::enabled(log::Level::Trace, targets::kHnsw)) {
    VELKAN_TRACE(targets::kHnsw, "exiting select_neighbours : nb candidates: {}", selected.size());
    std::string lines;
    for (const PointWithOrder<T>& s : selected) {
      lines += fmt::format("   neighbours {} \n", s.point->p_id);
    }
    std::fputs(lines.c_str(), stdout);
    std::fflush(stdout);
  }
}

// For each layer from the new point's level down, adds a link back to the new point in each
// forward neighbour's list, reusing the forward distance. Each list keeps its limit: 2 *
// max_nb_connection on layer 0, max_nb_connection above.
template <class T, class D>
void Hnsw<T, D>::reverse_update_neighbourhood(PointT& new_point) const {
  VELKAN_TRACE(targets::kHnsw, "reverse update neighbourhood for  new point {} ", new_point.p_id);
  std::vector<Link> forward;
  for (int l = new_point.p_id.layer; l >= 0; --l) {
    const auto layer = static_cast<std::size_t>(l);
    // One consistent copy of the layer's forward entries; then each neighbour is locked
    // alone, so an insertion never holds two point locks and cannot wait in a cycle.
    {
      std::shared_lock lock(new_point.neighbourhood_lock);
      const NeighbourList& list = new_point.neighbours(layer);
      forward.assign(list.begin(), list.end());
    }
    // Example: max_nb_connection 16 caps layer 0 lists at 32 and upper lists at 16.
    const std::size_t limit = l == 0 ? 2 * max_nb_connection : max_nb_connection;
    for (const Link& f : forward) {
      if (f.seq == new_point.seq) continue;
      PointT& q = *point_indexation.point(f.seq);
      std::unique_lock lock(q.neighbourhood_lock);
      NeighbourList& list = q.neighbours_mut(layer);
      // A neighbour that already links to the new point keeps its single entry.
      bool present = false;
      for (const Link& e : list) {
        if (e.seq == new_point.seq) {
          present = true;
          break;
        }
      }
      if (present) continue;
      insert_by_dist(list, Link{new_point.seq, f.dist_to_ref});
      // The list grew by exactly one, so one pop_back restores the limit.
      if (list.size() > limit) list.pop_back();
      if (layer == 0) point_indexation.list0_moved(q);
    }
  }
}

// Creates the point; with no entry point it is offered as entry, otherwise only the distance to
// the entry point is measured before returning.
template <class T, class D>
void Hnsw<T, D>::insert_slice(std::span<const T> data, std::uint64_t origin_id) {
  auto [point, count] = point_indexation.generate_new_point(data, origin_id);
  (void)count;
  VELKAN_TRACE(targets::kHnsw, "\n\n Hnsw insert generated new point {} ", point->p_id);
  PointT* ep = point_indexation.entry_point();
  if (ep == nullptr) {
    point_indexation.check_entry_point(point);
    return;
  }
  (void)eval(data, *ep);
}

// Creates the point, descends greedily from the entry point's layer to one above the point's
// level, then on each layer from its level down searches at ef_construction width, selects and
// stores forward links. Back links and the entry point update come last.
template <class T, class D>
void Hnsw<T, D>::insert(std::span<const T> vector, std::uint64_t origin_id) {
  if constexpr (std::is_same_v<T, NoData>) {
    insert_slice(vector, origin_id);
    return;
  }
  auto [point, count] = point_indexation.generate_new_point(vector, origin_id);
  (void)count;
  // From here on the point's own copy is used: the caller's vector is read once, to make it.
  const std::span<const T> data = point->values();
  VELKAN_TRACE(targets::kHnsw, "\n\n Hnsw insert generated new point {} ", point->p_id);
  PointT* ep = point_indexation.entry_point();
  if (ep == nullptr) {
    ep = point_indexation.install_first_or_get(point);
    if (ep == nullptr) return;  // the index's first point
  }
  const std::uint8_t level = point->p_id.layer;
  PointT* start = ep;
  float best = eval(data, *ep);
  // Descent through the layers above the new level, at width 1.
  for (int l = ep->p_id.layer; l > level; --l) {
    const auto layer = static_cast<std::uint8_t>(l);
    Heap found = search_layer(data, start, 1, layer);
    VELKAN_TRACE(targets::kHnsw, "in insert :search_layer layer {}, returned {} points ", l,
                 found.size());
    if (found.size() > 1) {
      fail_invariant(
          fmt::format("in insert : search_layer layer {}, returned {} points ", l, found.size()));
    }
    if (found.empty()) {
      VELKAN_TRACE(targets::kHnsw, "layer still empty  {} : got null list", l);
      continue;
    }
    std::size_t len;
    {
      std::shared_lock lock(point->neighbourhood_lock);
      len = point->neighbours(static_cast<std::size_t>(l)).size();
    }
    // The count and the push take separate locks, so upper-layer links stay near
    // max_nb_connection, not strictly under it.
    if (len < max_nb_connection) {
      std::unique_lock lock(point->neighbourhood_lock);
      point->neighbours_mut(static_cast<std::size_t>(l))
          .push_back(Link{found.front().seq, found.front().dist_to_ref});
    }
    const float d = eval(data, *found.front().point);
    // start moves only on a strictly smaller distance; a tie keeps the earlier point.
    if (best > d) {
      start = found.front().point;
      best = d;
    }
  }
  // Link the new point on every layer from its level down.
  const bool extend = extend_candidates;
  Heap selected;
  std::vector<Link> links;
  for (int l = level; l >= 0; --l) {
    const auto layer = static_cast<std::uint8_t>(l);
    // Each layer's search starts from the nearest neighbour selected on the layer above, or the
    // descent's best point on the first.
    Heap result = search_layer(data, start, ef_construction, layer);
    VELKAN_TRACE(targets::kHnsw, "in insert :search_layer layer {}, returned {} points ", l,
                 result.size());
    Heap candidates = from_positive_binaryheap_to_negative_binary_heap(result);
    result = Heap();
    // A layer with nothing found gets no links and leaves start unchanged.
    if (candidates.empty()) continue;
    const std::size_t limit = l == 0 ? 2 * max_nb_connection : max_nb_connection;
    selected.clear();
    selected.reserve(limit);
    select_neighbours(data, candidates, limit, layer, extend, selected);
    // After sorting, the first entry is the nearest, which seeds the next layer.
    sort_by_dist(selected);
    {
      links.clear();
      for (const PointWithOrder<T>& e : selected) links.push_back(Link{e.seq, e.dist_to_ref});
      std::unique_lock lock(point->neighbourhood_lock);
      point->neighbours_mut(static_cast<std::size_t>(l)).assign(links.data(), links.size());
      if (l == 0) point_indexation.list0_moved(*point);
    }
    if (!selected.empty()) start = selected.front().point;
  }
  // Back links are made after every forward list is written, since reverse_update_neighbourhood
  // copies those lists.
  reverse_update_neighbourhood(*point);
  // The new point is considered for entry only once it is linked both ways.
  point_indexation.check_entry_point(point);
  VELKAN_TRACE(targets::kHnsw, "Hnsw exiting insert new point {} ", point->p_id);
}

template <class T, class D>
void Hnsw<T, D>::parallel_insert(
    std::span<const std::pair<std::span<const T>, std::uint64_t>> data) {
  // Inserts run concurrently and coordinate only through the per-point neighbourhood locks and
  // point_indexation.
  pool::for_each_index(data.size(), [&](std::size_t i) { insert(data[i].first, data[i].second); });
}

}  // namespace velkan
