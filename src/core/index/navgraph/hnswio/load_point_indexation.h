// The graph reader: rebuilds a point store from a graph file and its data file. Everything
// the files say is checked before it is used: counts against the bytes the files can still
// hold, every neighbour entry and the entry point against the points actually read.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/index/navgraph/dist/element_types.h"
#include "core/index/navgraph/hnsw/point_indexation.h"
#include "core/index/navgraph/hnsw/point_order.h"
#include "core/index/navgraph/hnswio/byte_reader.h"
#include "core/index/navgraph/hnswio/description.h"
#include "core/index/navgraph/hnswio/format.h"
#include "core/index/navgraph/hnswio/io_result.h"
#include "core/index/navgraph/hnswio/payload.h"
#include "core/index/navgraph/targets.h"
#include "platform/debug_format.h"
#include "platform/log.h"

namespace velkan {

// Neighbour entries while a dump is read. A point's lists are filled once the point is
// registered, each entry holding the rank of the point it names; the layer of that point waits
// here until every point has been read and each rank can become the point's number.
struct LinkTable {
  // The entries of the point being read, list after list.
  std::vector<Link> point_links;
  std::uint64_t list_sizes[NB_MAX_LAYER];
  // Per entry of every point read, in file order: the layer of the point it names.
  std::vector<std::uint8_t> layers;

  // Gives the point read last its lists. Only a registered point's lists are given back by
  // the store.
  template <class T>
  void fill_lists(Point<T>& point, std::uint8_t nb_lists) {
    const Link* links = point_links.data();
    for (std::uint8_t list = 0; list < nb_lists; ++list) {
      const auto n = static_cast<std::size_t>(list_sizes[list]);
      if (n == 0) continue;
      point.neighbours_mut(list).assign(links, n);
      links += n;
    }
  }

  void add(const std::byte* entry) {
    point_links.push_back(Link{std::bit_cast<std::uint32_t>(load_le<std::int32_t>(entry + 9)),
                               load_le<float>(entry + 13)});
    layers.push_back(load_le<std::uint8_t>(entry + 8));
  }
};

// Points reserved ahead of a layer whatever its count claims; more room comes
// as points arrive, so a file's apparent size (a sparse file) reserves nothing by itself.
inline constexpr std::size_t kReserveAhead = 1 << 16;

// Points one layer can number: ranks are signed 32-bit.
inline constexpr std::uint64_t kMaxLayerPoints = std::uint64_t{1} << 31;

// Why a point could not be read. A count or length larger than its whole file could hold is
// refused as such, without the point error record; any other failure, running out of data
// included (a cut file), is the point's own.
struct PointFailure {
  // Implicit, so that a failed read's error passes on as the point's failure.
  PointFailure(std::string what, bool oversized = false)
      : text(std::move(what)), count_too_large(oversized) {}
  std::string text;
  bool count_too_large;
};

namespace detail {

inline std::unexpected<PointFailure> too_large(std::string what) {
  return std::unexpected<PointFailure>(PointFailure(std::move(what), true));
}

// Where the points of each layer read start among the dense numbers: a reload numbers them
// in file order, so a point's number is its layer's first number plus its rank.
struct LayerNumbers {
  template <class T>
  explicit LayerNumbers(const std::vector<std::vector<Point<T>*>>& layers) {
    for (const auto& layer : layers) {
      first.push_back(layer.empty() ? 0 : layer.front()->seq);
      size.push_back(layer.size());
    }
  }

  // The number of (layer, rank), or kNoSeq when no point read has it.
  std::uint32_t seq(std::uint8_t layer, std::int32_t rank) const noexcept {
    if (layer >= size.size() || rank < 0 || static_cast<std::size_t>(rank) >= size[layer]) {
      return kNoSeq;
    }
    return first[layer] + static_cast<std::uint32_t>(rank);
  }

  std::vector<std::uint32_t> first;
  std::vector<std::size_t> size;
};

// Whether (layer, rank) names a point that was read.
template <class T>
Point<T>* find_point(const std::vector<std::vector<Point<T>*>>& layers, PointId id) {
  if (id.layer >= layers.size() || id.rank < 0) return nullptr;
  const auto& layer = layers[id.layer];
  if (static_cast<std::uint64_t>(id.rank) >= layer.size()) return nullptr;
  return layer[static_cast<std::size_t>(id.rank)];
}

// Reads one point record and its data record into a new point; its entries wait in the
// link table.
template <class T>
std::expected<Point<T>*, PointFailure> load_point(ByteReader& graph, const Description& d,
                                                  ByteReader& data, LinkTable& table,
                                                  std::vector<std::byte>& payload,
                                                  PointStoreParts<T>& parts) {
  auto magic = graph.get<std::uint32_t>();
  if (!magic) return std::unexpected(std::move(magic.error()));
  if (*magic != MAGICPOINT) {
    VELKAN_DEBUG(targets::kHnswio, "got instead of MAGICPOINT {:x}", *magic);
    return io_error("bad magic at point beginning");
  }
  std::byte head[kPointHeadSize - 4];
  VELKAN_TRY(graph.read_exact(head));
  const auto origin_id = load_le<std::uint64_t>(head);
  const PointId p_id{load_le<std::uint8_t>(head + 8), load_le<std::int32_t>(head + 9)};

  std::byte entry[kNeighbourEntrySize];
  table.point_links.clear();
  for (std::uint8_t list = 0; list < d.nb_layer; ++list) {
    table.list_sizes[list] = 0;
    auto count = graph.get<std::uint64_t>();
    if (!count) return std::unexpected(std::move(count.error()));
    if (!graph.could_ever_hold(*count, kNeighbourEntrySize)) {
      return too_large("neighbour count larger than the graph file");
    }
    if (!graph.can_hold(*count, kNeighbourEntrySize)) return io_error("neighbour list cut short");
    if (const std::byte* held = graph.take_held(*count * kNeighbourEntrySize)) {
      for (std::uint64_t e = 0; e < *count; ++e) table.add(held + e * kNeighbourEntrySize);
    } else {
      for (std::uint64_t e = 0; e < *count; ++e) {
        VELKAN_TRY(graph.read_exact(entry));
        table.add(entry);
      }
    }
    table.list_sizes[list] = *count;
  }

  auto data_magic = data.get<std::uint32_t>();
  if (!data_magic) return std::unexpected(std::move(data_magic.error()));
  if (*data_magic != MAGICDATAP) {
    return io_error(
        fmt::format("magic not equal to MAGICDATAP in load_point, point_id : {} ", origin_id));
  }
  auto data_origin = data.get<std::uint64_t>();
  if (!data_origin) return std::unexpected(std::move(data_origin.error()));
  if (*data_origin != origin_id) return io_error("origin_id incoherent between graph and data");
  auto length = data.get<std::uint64_t>();
  if (!length) return std::unexpected(std::move(length.error()));
  if (!data.could_ever_hold(*length, 1)) {
    return too_large("payload length larger than the data file");
  }

  Point<T>* point;
  if constexpr (std::is_same_v<T, NoData>) {
    // The vectors are left out: the bytes are consumed, whatever they hold.
    VELKAN_TRY(data.skip(*length));
    point = parts.make_point(std::span<const NoData>(), origin_id, p_id);
  } else {
    std::span<const std::byte> bytes;
    if (const std::byte* held = data.take_held(*length)) {
      bytes = {held, static_cast<std::size_t>(*length)};
    } else {
      VELKAN_TRY(data.read_bytes(*length, payload));
      bytes = payload;
    }
    auto elements = payload_elements<T>(bytes);
    if (!elements) return std::unexpected(std::move(elements.error()));
    point = parts.make_unfilled_point(elements->size() / sizeof(T), origin_id, p_id);
    decode_elements<T>(*elements, point->values_mut());
  }
  VELKAN_TRACE(targets::kHnswio, "load_point  origin {} allocated size {}, dim {}", origin_id,
               point->size(), d.dimension);
  return point;
}

}  // namespace detail

// The graph reader stands after the header, the data reader after the data header. For
// NoData no element type is compared and no payload is decoded: points get empty vectors.
template <class T>
IoResult<PointStoreParts<T>> load_point_indexation(ByteReader& graph, const Description& d,
                                                   ByteReader& data) {
  VELKAN_DEBUG(targets::kHnswio, " in load_point_indexation");
  if constexpr (!std::is_same_v<T, NoData>) {
    if (d.t_name != element_name_v<T>) {
      VELKAN_ERROR(targets::kHnswio,
                   "typename loaded in  description {} do not correspond to instanciation type {}",
                   debug_str(d.t_name), debug_str(element_name_v<T>));
      return io_error("incohrent size of T in description");
    }
  }
  // Without their layer and rank, entries cannot name the point they link to.
  if (d.dumpmode != 1) return io_error("dump mode other than 1: neighbours cannot be located");
  // Each point has 16 lists to fill.
  if (d.nb_layer > NB_MAX_LAYER) return io_error("more neighbour lists per point than layers");

  PointStoreParts<T> parts;
  parts.max_nb_connection = d.max_nb_connection;
  auto& layers = parts.layers;
  layers.reserve(NB_MAX_LAYER);
  LinkTable table;

  auto nb_layer = graph.get<std::uint8_t>();
  if (!nb_layer) return std::unexpected(std::move(nb_layer.error()));
  VELKAN_DEBUG(targets::kHnswio, "nb layer {}", *nb_layer);
  if (*nb_layer > NB_MAX_LAYER) return io_error("inconsistent number of layErrers");

  std::vector<std::byte> payload;
  for (std::uint8_t l = 0; l < *nb_layer; ++l) {
    VELKAN_DEBUG(targets::kHnswio, "loading layer {}", l);
    auto magic = graph.get<std::uint32_t>();
    if (!magic) return std::unexpected(std::move(magic.error()));
    if (*magic != MAGICLAYER) return io_error("bad magic at layer beginning");
    auto n = graph.get<std::uint64_t>();
    if (!n) return std::unexpected(std::move(n.error()));
    // Refused before anything is said of the layer: positions must equal ranks, which
    // cannot pass 2^31 - 1. A smaller count that the files cannot hold reads on until the
    // data runs out, as in a cut file.
    if (*n > kMaxLayerPoints) return io_error("layer point count beyond any rank");
    VELKAN_DEBUG(targets::kHnswio, " layer {} , nb points {}", l, *n);
    const auto ahead = static_cast<std::size_t>(std::min<std::uint64_t>(*n, kReserveAhead));
    auto& layer = layers.emplace_back();
    layer.reserve(ahead);
    for (std::uint64_t i = 0; i < *n; ++i) {
      auto point = detail::load_point<T>(graph, d, data, table, payload, parts);
      if (!point) {
        if (!point.error().count_too_large) {
          VELKAN_ERROR(targets::kHnswio, "in load_point_indexation, loading of point {} failed", i);
        }
        return io_error(std::move(point.error().text));
      }
      const PointId id = (*point)->p_id;
      if (id.layer != l) return io_error("point stored in the record of another layer");
      if (id.rank < 0 || static_cast<std::uint64_t>(id.rank) != i) {
        VELKAN_DEBUG(targets::kHnswio, "\n\n origin= {},  p_id = {}", (*point)->origin_id, id);
        VELKAN_DEBUG(targets::kHnswio, "storing at l {}, r {}", l, i);
        return io_error("point rank differs from its place in its layer");
      }
      // The dense number is given before any entry links to the point.
      parts.register_point(*point);
      table.fill_lists(**point, d.nb_layer);
    }
    parts.nb_point += *n;
  }

  // Re-linking: every entry's rank becomes the number of the point it names. Entries were
  // written in ascending distance, so the sort leaves a dumped list as it was.
  std::size_t next = 0;
  std::uint64_t done = 0;
  const detail::LayerNumbers numbers(layers);
  for (auto& layer : layers) {
    for (Point<T>* owner : layer) {
      {
        std::unique_lock lock(owner->neighbourhood_lock);
        for (std::size_t l = 0; l < owner->nb_lists(); ++l) {
          NeighbourList& list = owner->neighbours_mut(l);
          if (list.empty()) continue;
          Link* links = list.data();
          for (std::size_t e = 0; e < list.size(); ++e) {
            const std::uint32_t target =
                numbers.seq(table.layers[next++], std::bit_cast<std::int32_t>(links[e].seq));
            if (target == kNoSeq) return io_error("neighbour entry names no point of the dump");
            links[e].seq = target;
          }
          sort_by_dist(links, links + list.size());
          if (l == 0) parts.table.set_list0(owner->seq, owner->list0.data());
        }
      }
      ++done;
      if (done % 500000 == 0) {
        VELKAN_DEBUG(targets::kHnswio, "reloading nb_points neighbourhood completed : {}", done);
      }
    }
  }
  std::vector<std::uint8_t>().swap(table.layers);

  VELKAN_INFO(targets::kHnswio,
              "\n end of layer loading, allocating PointIndexation, nb points loaded {}",
              parts.nb_point);
  std::byte entry[kEntryRecordSize];
  VELKAN_TRY(graph.read_exact(entry));
  const auto ep_origin = load_le<std::uint64_t>(entry);
  const PointId ep_id{load_le<std::uint8_t>(entry + 8), load_le<std::int32_t>(entry + 9)};
  VELKAN_INFO(targets::kHnswio, "found entry point, origin_id {} , layer {}, rank in layer {} ",
              ep_origin, ep_id.layer, ep_id.rank);
  Point<T>* ep = detail::find_point(layers, ep_id);
  if (ep == nullptr) return io_error("entry point names no point of the dump");
  VELKAN_INFO(targets::kHnswio, " loaded entry point, origin_id {} p_id {}", ep->origin_id,
              ep->p_id);
  parts.entry_point = ep;
  VELKAN_DEBUG(targets::kHnswio, "\n exiting load_pointIndexation");
  return parts;
}

}  // namespace velkan
