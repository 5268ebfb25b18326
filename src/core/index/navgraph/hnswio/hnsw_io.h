// The graph walk: layer records with their point records, the entry record, and one data
// record per point, in the order of the point records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "core/index/navgraph/hnsw/point_indexation.h"
#include "core/index/navgraph/hnswio/byte_writer.h"
#include "core/index/navgraph/hnswio/format.h"
#include "core/index/navgraph/hnswio/io_result.h"
#include "core/index/navgraph/hnswio/payload.h"
#include "core/index/navgraph/targets.h"
#include "platform/check_eq.h"
#include "platform/log.h"

namespace velkan {

struct HnswIO {
  // Writes the layer count, every layer record and the entry record into graph, and every
  // data record into data. Fails without writing an entry record when there is no entry
  // point. Holds the layer lists' read lock throughout, so no point can be added meanwhile.
  template <class T>
  static IoResult<int> dump(const PointIndexation<T>& store, ByteWriter& graph, ByteWriter& data) {
    std::shared_lock layers(store.layers_lock);
    VELKAN_TRY(graph.put(static_cast<std::uint8_t>(store.points_by_layer.size())));
    std::vector<std::byte> scratch;
    for (std::size_t l = 0; l < store.points_by_layer.size(); ++l) {
      const auto& layer = store.points_by_layer[l];
      VELKAN_DEBUG(targets::kHnswio, "dumping layer {}, nb_point {}", l, layer.size());
      VELKAN_TRY(graph.put(MAGICLAYER));
      VELKAN_TRY(graph.put(static_cast<std::uint64_t>(layer.size())));
      for (std::size_t k = 0; k < layer.size(); ++k) {
        const Point<T>& point = *layer[k];
        VELKAN_CHECK_EQ(point.p_id,
                        (PointId{static_cast<std::uint8_t>(l), static_cast<std::int32_t>(k)}));
        VELKAN_TRY(dump_point(store, point, 1, graph, data, scratch));
      }
    }
    const Point<T>* ep = store.entry_point();
    if (ep == nullptr) return io_error("dump of an index without entry point");
    VELKAN_TRY(graph.put(ep->origin_id));
    VELKAN_TRY(graph.put(ep->p_id.layer));
    VELKAN_TRY(graph.put(ep->p_id.rank));
    VELKAN_INFO(targets::kHnswio, "dumped entry_point origin_d {}, p_id {} ", ep->origin_id,
                ep->p_id);
    return 1;
  }

  // One point record and its data record; scratch holds the encoded payload.
  template <class T>
  static IoResult<int> dump_point(const PointIndexation<T>& store, const Point<T>& point,
                                  std::uint8_t mode, ByteWriter& graph, ByteWriter& data,
                                  std::vector<std::byte>& scratch) {
    (void)mode;  // only mode 1 is written: entries carry their neighbour's layer and rank
    VELKAN_TRY(graph.put(MAGICPOINT));
    VELKAN_TRY(graph.put(point.origin_id));
    VELKAN_TRY(graph.put(point.p_id.layer));
    VELKAN_TRY(graph.put(point.p_id.rank));
    VELKAN_TRACE(targets::kHnswio, " point dump {} {}  ", point.p_id, point.origin_id);
    const std::vector<std::vector<Neighbour>> lists = store.get_neighborhood_id(point);
    std::byte entry[kNeighbourEntrySize];
    for (std::size_t i = 0; i < lists.size(); ++i) {
      VELKAN_TRACE(targets::kHnswio, "\t dumping nbng : {} at l {}", lists[i].size(), i);
      VELKAN_TRY(graph.put(static_cast<std::uint64_t>(lists[i].size())));
      for (const Neighbour& n : lists[i]) {
        store_le(entry, n.data_id);
        store_le(entry + 8, n.p_id.layer);
        store_le(entry + 9, n.p_id.rank);
        store_le(entry + 13, n.distance);
        VELKAN_TRY(graph.write(entry));
      }
    }
    VELKAN_TRY(data.put(MAGICDATAP));
    VELKAN_TRY(data.put(point.origin_id));
    encode_payload(point, scratch);
    VELKAN_TRY(data.put(static_cast<std::uint64_t>(scratch.size())));
    VELKAN_TRY(data.write(scratch));
    return 1;
  }
};

}  // namespace velkan
