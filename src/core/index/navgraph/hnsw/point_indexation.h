// The layered point store of one index: points by level, the level generator, the point
// counter and the entry point.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/index/navgraph/hnsw/layer_generator.h"
#include "core/index/navgraph/hnsw/neighbour.h"
#include "core/index/navgraph/hnsw/point.h"
#include "core/index/navgraph/hnsw/point_arena.h"
#include "core/index/navgraph/targets.h"
#include "platform/failure.h"
#include "platform/log.h"
#include "platform/worker_pool.h"

namespace velkan {

// Initial room of layer list i for nb_elements expected points: only a reservation.
inline std::uint64_t layer_reservation(std::uint64_t nb_elements, std::uint64_t i,
                                       std::uint64_t nb_layer) {
  double n = static_cast<double>(nb_layer);
  double c = static_cast<double>(nb_elements) *
             (std::exp(-static_cast<double>(i) / n) + static_cast<double>(i + 1) / n);
  c = std::round(c);
  if (!(c > 0.0)) return 0;
  // Converting a double at or above 2^64 is undefined; such a room is unreachable anyway.
  if (c >= 0x1p64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(c);
}

// The points of a store: their records, the table of dense numbers and the lists by layer.
// A reload builds one of these before the store itself is made.
template <class T>
struct PointStoreParts {
  using PointT = Point<T>;

  PointStoreParts() = default;
  PointStoreParts(PointStoreParts&& o) noexcept
      : arena(std::move(o.arena)),
        table(std::move(o.table)),
        layers(std::move(o.layers)),
        entry_point(o.entry_point),
        nb_point(o.nb_point),
        max_nb_connection(o.max_nb_connection),
        common_length(o.common_length.load(std::memory_order_relaxed)) {}
  PointStoreParts& operator=(PointStoreParts&&) = delete;
  ~PointStoreParts() {
    for (auto& layer : layers) {
      for (PointT* p : layer) p->~PointT();
    }
  }

  // A new record with room for n elements, which the caller writes before registering it,
  // with the next dense number; outside every layer list until register_point.
  PointT* make_unfilled_point(std::size_t n, std::uint64_t origin_id, PointId p_id) {
    const std::size_t bytes = PointT::vector_bytes(n);
    const auto [seq, memory] = table.allocate(sizeof(PointT), bytes, PointT::kMinRoom);
    void* far = bytes > table.room() ? arena.allocate(bytes) : nullptr;
    PointT* p = PointT::create_unfilled(memory, n, origin_id, p_id, far);
    p->seq = seq;
    return p;
  }

  // The same, holding a copy of values.
  PointT* make_point(std::span<const T> values, std::uint64_t origin_id, PointId p_id) {
    PointT* p = make_unfilled_point(values.size(), origin_id, p_id);
    if constexpr (!std::is_same_v<T, NoData>) {
      if (!values.empty()) std::memcpy(p->values_mut().data(), values.data(), values.size_bytes());
    }
    return p;
  }

  // Appends the point to the list of its layer, which must exist. Called before anything
  // links to the point.
  void register_point(PointT* point) {
    layers[point->p_id.layer].push_back(point);
    const std::uint64_t len = point->size();
    const std::uint64_t common = common_length.load(std::memory_order_relaxed);
    // A vector kept apart is never read in place, so it ends the common length whatever
    // its length: points register in any order, and the record size was set by the first
    // record allocated, which may register last.
    if (point->far) {
      common_length.store(kMixedLengths, std::memory_order_relaxed);
    } else if (common == kNoPoint) {
      common_length.store(len, std::memory_order_relaxed);
    } else if (common != len && common != kMixedLengths) {
      common_length.store(kMixedLengths, std::memory_order_relaxed);
    }
  }

  static constexpr std::uint64_t kNoPoint = ~std::uint64_t{0};
  static constexpr std::uint64_t kMixedLengths = ~std::uint64_t{0} - 1;

  PointArena arena;
  PointTable<PointT, Link> table;
  std::vector<std::vector<PointT*>> layers;
  PointT* entry_point = nullptr;
  std::uint64_t nb_point = 0;
  std::uint64_t max_nb_connection = 0;
  // The length of every registered vector, while they all have one and all are in their
  // records (kMixedLengths once they differ or one is kept apart): a search can then measure
  // a point in place without reading its header. It changes before the point it describes is
  // linked anywhere, so whoever reads it after taking a point's lock sees a value that covers
  // every point that lock's list names; a point allocated but not yet registered is named by
  // no list.
  std::atomic<std::uint64_t> common_length{kNoPoint};
};

template <class T>
class PointIndexation {
 public:
  using PointT = Point<T>;
  using Layer = std::vector<PointT*>;

  PointIndexation(std::uint64_t max_nb_connection, std::uint64_t nb_layer,
                  std::uint64_t nb_elements)
      : points_by_layer(init_layers(nb_layer)),
        layer_generator(max_nb_connection, nb_layer),
        max_nb_connection(max_nb_connection),
        nb_layer(nb_layer) {
    for (std::uint64_t i = 0; i < nb_layer; ++i) {
      // Only a reservation: an expected size too large for memory must not stop creation.
      try {
        points_by_layer[i].reserve(layer_reservation(nb_elements, i, nb_layer));
      } catch (const std::exception&) {
      }
    }
  }

  // A store rebuilt from a dump, with a fresh level generator for 16 layers.
  explicit PointIndexation(PointStoreParts<T>&& parts)
      : parts_(std::move(parts)),
        points_by_layer(parts_.layers),
        layer_generator(parts_.max_nb_connection, NB_MAX_LAYER),
        nb_point(parts_.nb_point),
        max_nb_connection(parts_.max_nb_connection),
        nb_layer(NB_MAX_LAYER),
        entry_point_(parts_.entry_point) {
    if (!parts_.layers.empty()) {
      for (const Layer& layer : parts_.layers) {
        if (!layer.empty()) {
          note_record_size(layer.front()->size());
          break;
        }
      }
    }
    // The generator draws levels up to 15, so each needs its list even when the dump had
    // fewer layer records.
    if (points_by_layer.size() < NB_MAX_LAYER) points_by_layer.resize(NB_MAX_LAYER);
  }

  // Teardown: empties every point's neighbour lists, layer by layer on the worker pool.
  ~PointIndexation() { drop(); }

  PointIndexation(const PointIndexation&) = delete;
  PointIndexation& operator=(const PointIndexation&) = delete;

  // Creates, registers and counts a new point with a drawn level. Returns the point and
  // the count just after it was counted. The three locks are taken one after the other.
  std::pair<PointT*, std::uint64_t> generate_new_point(std::span<const T> data,
                                                       std::uint64_t origin_id) {
    const int forced = forced_level_.load(std::memory_order_relaxed);
    auto level = static_cast<std::uint8_t>(forced >= 0 ? static_cast<std::uint64_t>(forced)
                                                       : layer_generator.generate());
    // The record and its copy of the vector are made before the store is locked; only the
    // rank, the dense number and the registration need the lock.
    PointT* point = parts_.make_point(data, origin_id, PointId{level, -1});
    if (auto* hook = before_register_.load(std::memory_order_relaxed)) hook(*point);
    {
      std::unique_lock lock(layers_lock);
      point->p_id.rank = static_cast<std::int32_t>(points_by_layer[level].size());
      parts_.register_point(point);
      VELKAN_TRACE(targets::kHnsw, "definitive pushing of point {}", point->p_id);
    }
    note_record_size(data.size());
    std::uint64_t count;
    {
      std::unique_lock lock(nb_point_lock);
      count = ++nb_point;
      if (count % 50000 == 0) {
        std::printf(" setting number of points %llu \n", static_cast<unsigned long long>(count));
        std::fflush(stdout);
      }
    }
    if (log::level_enabled(log::Level::Trace)) {
      VELKAN_TRACE(targets::kHnsw, " setting number of points {} ", nb_point_debug());
    }
    return {point, count};
  }

  // Installs the point as entry point when there is none, or when its layer is strictly
  // higher than the entry point's.
  void check_entry_point(PointT* point) {
    VELKAN_TRACE(targets::kHnsw, "trying to get a lock on entry point");
    std::unique_lock lock(entry_point_lock);
    install_entry_point_locked(point);
  }

  // Installs the point as the first entry point when there is none, under one hold of the
  // entry point's lock, so that insertions overlapping on an empty index cannot both find
  // none. Returns null when the point was installed, else the entry point found.
  PointT* install_first_or_get(PointT* point) {
    VELKAN_TRACE(targets::kHnsw, "trying to get a lock on entry point");
    std::unique_lock lock(entry_point_lock);
    if (entry_point_ != nullptr) return entry_point_;
    install_entry_point_locked(point);
    return nullptr;
  }

  // The entry point's vector length, 0 without entry point.
  std::uint64_t get_data_dimension() const {
    std::shared_lock lock(entry_point_lock);
    return entry_point_ ? entry_point_->size() : 0;
  }

  PointT* entry_point() const {
    std::shared_lock lock(entry_point_lock);
    return entry_point_;
  }

  // The points in the layer lists. Caller holds the layer lists' lock.
  std::uint64_t nb_point_in_layers() const noexcept {
    std::uint64_t n = 0;
    for (const Layer& layer : points_by_layer) n += layer.size();
    return n;
  }

  std::size_t layer_len(std::uint8_t layer) const {
    std::shared_lock lock(layers_lock);
    return points_by_layer[layer].size();
  }

  std::uint64_t get_nb_point() const {
    std::shared_lock lock(nb_point_lock);
    return nb_point;
  }

  // How much of a record a search asks for ahead of measuring it: the first record's size,
  // at most 16 cache lines (the processor streams the rest of a long vector by itself).
  std::size_t prefetch_bytes() const noexcept {
    return prefetch_bytes_.load(std::memory_order_relaxed);
  }

  // The length of every vector in the store, or kMixedLengths (see PointStoreParts).
  std::uint64_t common_length() const noexcept {
    return parts_.common_length.load(std::memory_order_relaxed);
  }
  static constexpr std::uint64_t kMixedLengths = PointStoreParts<T>::kMixedLengths;

  // Where the point's layer-0 list was last seen (for prefetching only; may be stale).
  const Link* list0_hint(std::uint32_t seq) const noexcept { return parts_.table.list0(seq); }
  void prefetch_list0_hint(std::uint32_t seq) const noexcept { parts_.table.prefetch_list0(seq); }
  // Records where the point's layer-0 list now is. Caller holds the point's lock for writing.
  void list0_moved(const PointT& p) const noexcept {
    parts_.table.set_list0(p.seq, p.list0.data());
  }

  // The point of a dense number given by this store.
  PointT* point(std::uint32_t seq) const noexcept { return parts_.table[seq]; }

  // A point entered in a layer without the level generator (tests build graphs with it).
  PointT* add_point(std::span<const T> values, std::uint64_t origin_id, std::uint8_t level) {
    PointT* p = parts_.make_point(values, origin_id, PointId{level, -1});
    std::unique_lock lock(layers_lock);
    p->p_id.rank = static_cast<std::int32_t>(points_by_layer[level].size());
    parts_.register_point(p);
    note_record_size(values.size());
    return p;
  }

  // Every list of the point (16, layer 0 first) in exchange form, under one read lock.
  std::vector<std::vector<Neighbour>> get_neighborhood_id(const PointT& p) const {
    std::shared_lock lock(p.neighbourhood_lock);
    std::vector<std::vector<Neighbour>> out;
    const std::size_t n = p.released ? 0 : NB_MAX_LAYER;
    out.reserve(n);
    for (std::size_t l = 0; l < n; ++l) {
      auto& ids = out.emplace_back();
      const NeighbourList& list = p.neighbours(l);
      ids.reserve(list.size());
      for (const Link& e : list) {
        const PointT* q = point(e.seq);
        ids.push_back(Neighbour{q->origin_id, e.dist_to_ref, q->p_id});
      }
    }
    return out;
  }

  // A list's entries with their points, as heaps and selections hold them.
  std::vector<PointWithOrder<T>> entries(const NeighbourList& list) const {
    std::vector<PointWithOrder<T>> out;
    out.reserve(list.size());
    for (const Link& e : list) out.push_back(PointWithOrder<T>(point(e.seq), e.dist_to_ref, e.seq));
    return out;
  }

  // Test seam: every following point gets this level instead of a drawn one (-1: draw).
  void force_level_for_testing(int level) { forced_level_.store(level); }
  // Test seam: called with each new point between its allocation and its registration.
  using RegisterHook = void (*)(const PointT&);
  void before_register_for_testing(RegisterHook hook) { before_register_.store(hook); }

  // The counter's lock in its debug form, without waiting for a writer.
  std::string nb_point_debug() const {
    std::shared_lock lock(nb_point_lock, std::try_to_lock);
    if (!lock.owns_lock()) return "RwLock { data: <locked> }";
    return fmt::format("RwLock {{ data: {} }}", nb_point);
  }

  // Owns every point; declared first so that it outlives everything that refers to them.
 private:
  PointStoreParts<T> parts_;

 public:
  // Each list holds the points whose drawn level is its index, in order of creation.
  mutable std::shared_mutex layers_lock;
  std::vector<Layer>& points_by_layer;
  LayerGenerator layer_generator;
  mutable std::shared_mutex nb_point_lock;
  std::uint64_t nb_point = 0;
  mutable std::shared_mutex entry_point_lock;
  const std::uint64_t max_nb_connection;
  const std::uint64_t nb_layer;

 protected:
  static void clear_neighborhoods(PointT& point) {
    std::unique_lock lock(point.neighbourhood_lock);
    point.release_lists();
    point.released = true;
  }

  std::vector<Layer>& init_layers(std::uint64_t n) {
    parts_.layers.resize(n);
    return parts_.layers;
  }

  // Public so that tests can look at the points it leaves; running it twice is harmless.
 public:
  void drop() noexcept {
    const double cpu_start = process_cpu_seconds();
    const double wall_start = wall_seconds();
    VELKAN_INFO(targets::kHnsw, "entering PointIndexation drop");
    {
      std::unique_lock lock(entry_point_lock);
      if (entry_point_ != nullptr) clear_neighborhoods(*entry_point_);
    }
    std::uint64_t top = 0;
    {
      std::shared_lock lock(entry_point_lock);
      if (entry_point_ != nullptr) top = entry_point_->p_id.layer;
    }
    pool::num_threads();  // the teardown of an index without layers starts the pool too
    // An index made with no layer list holds no point: nothing to clear.
    for (std::uint64_t l = 0; l <= top && l < points_by_layer.size(); ++l) {
      VELKAN_TRACE(targets::kHnsw, "clearing layer {}", l);
      std::unique_lock lock(layers_lock);
      Layer& layer = points_by_layer[l];
      pool::for_each_index(layer.size(), [&](std::size_t i) { clear_neighborhoods(*layer[i]); });
    }
    VELKAN_TRACE(targets::kHnsw, "dropping layers ...");
    VELKAN_DEBUG(targets::kHnsw, "clearing self.points_by_layer...");
    VELKAN_DEBUG(targets::kHnsw, "exiting PointIndexation drop");
    if (log::level_enabled(log::Level::Info)) {
      // A wall clock set back gives a negative span, shown as 0.
      const double wall = std::max(0.0, wall_seconds() - wall_start);
      const double cpu = std::max(0.0, process_cpu_seconds() - cpu_start);
      VELKAN_INFO(targets::kHnsw, " drop sys time(s) {} cpu time {}",
                  static_cast<std::uint64_t>(wall), static_cast<std::uint64_t>(cpu));
    }
  }

 protected:
  static double process_cpu_seconds() noexcept {
    timespec ts{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return 0.0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }

  static double wall_seconds() noexcept {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0.0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }

  // Caller holds entry_point_lock for writing.
  void install_entry_point_locked(PointT* point) {
    if (entry_point_ == nullptr) {
      VELKAN_TRACE(targets::kHnsw, "initializing entry point");
      VELKAN_DEBUG(targets::kHnsw, "Hnsw  , inserting  entry point {} ", point->p_id);
      entry_point_ = point;
    } else if (point->p_id.layer > entry_point_->p_id.layer) {
      VELKAN_DEBUG(targets::kHnsw, "Hnsw  , inserting  entry point {} ", point->p_id);
      VELKAN_DEBUG(targets::kHnsw, "\n PointIndexation insert setting max level from {} to {}",
                   entry_point_->p_id.layer, point->p_id.layer);
      entry_point_ = point;
    }
  }

  void note_record_size(std::size_t n) noexcept {
    if (prefetch_bytes_.load(std::memory_order_relaxed) != 0) return;
    prefetch_bytes_.store(std::min<std::size_t>(PointT::record_size(n), 16 * 64),
                          std::memory_order_relaxed);
  }

  PointT* entry_point_ = nullptr;
  std::atomic<int> forced_level_{-1};
  std::atomic<RegisterHook> before_register_{nullptr};
  std::atomic<std::size_t> prefetch_bytes_{0};
};

}  // namespace velkan
