// The graph reader: rebuilds a point store from a graph file and its data file. Everything
// the files say is checked before it is used: counts against the bytes the files can still
// hold, every neighbour entry and the entry point against the points actually read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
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

// One neighbour entry as stored, kept until every point has been read.
struct StoredLink {
  std::uint8_t list;
  PointId p_id;
  float distance;
};

// The neighbour entries of every point read, in file order.
struct LinkTable {
  std::vector<StoredLink> links;
  // Per point, in file order: one past its last entry in links.
  std::vector<std::size_t> ends;
};

namespace detail {

// Whether (layer, rank) names a point that was read.
template <class T>
Point<T>* find_point(const std::vector<std::vector<Point<T>*>>& layers, PointId id) {
  if (id.layer >= layers.size() || id.rank < 0) return nullptr;
  const auto& layer = layers[id.layer];
  if (static_cast<std::uint64_t>(id.rank) >= layer.size()) return nullptr;
  return layer[static_cast<std::size_t>(id.rank)];
}

// Reads one point record and its data record; the point's entries go to the link table.
template <class T>
IoResult<Point<T>*> load_point(ByteReader& graph, const Description& d, ByteReader& data,
                               LinkTable& table, std::vector<std::byte>& payload,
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
  for (std::uint8_t list = 0; list < d.nb_layer; ++list) {
    auto count = graph.get<std::uint64_t>();
    if (!count) return std::unexpected(std::move(count.error()));
    if (!graph.can_hold(*count, kNeighbourEntrySize)) {
      return io_error("neighbour count larger than the graph file");
    }
    for (std::uint64_t e = 0; e < *count; ++e) {
      VELKAN_TRY(graph.read_exact(entry));
      table.links.push_back(StoredLink{
          list, PointId{load_le<std::uint8_t>(entry + 8), load_le<std::int32_t>(entry + 9)},
          load_le<float>(entry + 13)});
    }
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

  Point<T>* point;
  if constexpr (std::is_same_v<T, NoData>) {
    // The vectors are left out: the bytes are consumed, whatever they hold.
    VELKAN_TRY(data.skip(*length));
    point = parts.make_point(std::span<const NoData>(), origin_id, p_id);
  } else {
    VELKAN_TRY(data.read_bytes(*length, payload));
    auto values = decode_payload<T>(payload);
    if (!values) return std::unexpected(std::move(values.error()));
    point = parts.make_point(std::span<const T>(*values), origin_id, p_id);
  }
  VELKAN_TRACE(targets::kHnswio, "load_point  origin {} allocated size {}, dim {}", origin_id,
               point->size(), d.dimension);
  table.ends.push_back(table.links.size());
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

  // The least bytes one point takes in each file.
  const std::uint64_t point_bytes = kPointHeadSize + 8 * std::uint64_t{d.nb_layer};
  std::vector<std::byte> payload;
  for (std::uint8_t l = 0; l < *nb_layer; ++l) {
    VELKAN_DEBUG(targets::kHnswio, "loading layer {}", l);
    auto magic = graph.get<std::uint32_t>();
    if (!magic) return std::unexpected(std::move(magic.error()));
    if (*magic != MAGICLAYER) return io_error("bad magic at layer beginning");
    auto n = graph.get<std::uint64_t>();
    if (!n) return std::unexpected(std::move(n.error()));
    VELKAN_DEBUG(targets::kHnswio, " layer {} , nb points {}", l, *n);
    // Room only for the points the files can still hold: a count beyond them fails at the
    // point where the data runs out, as a cut file does.
    const std::uint64_t room =
        std::min({*n, graph.remaining() / point_bytes, data.remaining() / (kDataHeadSize + 8)});
    auto& layer = layers.emplace_back();
    layer.reserve(graph.reservation(room));
    table.ends.reserve(table.ends.size() + graph.reservation(room));
    for (std::uint64_t i = 0; i < *n; ++i) {
      auto point = detail::load_point<T>(graph, d, data, table, payload, parts);
      if (!point) {
        VELKAN_ERROR(targets::kHnswio, "in load_point_indexation, loading of point {} failed", i);
        return std::unexpected(std::move(point.error()));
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
    }
    parts.nb_point += *n;
  }

  // Re-linking: every stored entry becomes a link to the point it names. Entries were
  // written in ascending distance, so the sort leaves a dumped list as it was.
  std::size_t begin = 0;
  std::uint64_t done = 0;
  std::vector<Link> links;
  for (auto& layer : layers) {
    for (Point<T>* owner : layer) {
      const std::size_t end = table.ends[done];
      {
        std::unique_lock lock(owner->neighbourhood_lock);
        // Entries come list by list, in the order of the lists.
        for (std::size_t e = begin; e < end;) {
          const std::uint8_t list = table.links[e].list;
          links.clear();
          for (; e < end && table.links[e].list == list; ++e) {
            const StoredLink& link = table.links[e];
            Point<T>* target = detail::find_point(layers, link.p_id);
            if (target == nullptr) return io_error("neighbour entry names no point of the dump");
            links.push_back(Link{target->seq, link.distance});
          }
          sort_by_dist(links.data(), links.data() + links.size());
          owner->neighbours_mut(list).assign(links.data(), links.size());
          if (list == 0) parts.table.set_list0(owner->seq, owner->list0.data());
        }
      }
      begin = end;
      ++done;
      if (done % 500000 == 0) {
        VELKAN_DEBUG(targets::kHnswio, "reloading nb_points neighbourhood completed : {}", done);
      }
    }
  }
  LinkTable().links.swap(table.links);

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
