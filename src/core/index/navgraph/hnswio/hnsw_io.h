// The graph walk: layer records with their point records, the entry record, and one data
// record per point, in the order of the point records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <span>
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

// How neighbour entries name a point (data id, layer, rank, as the file stores them), by the
// point's dense number: made once per dump, so that writing an entry reads no other record.
struct EntryName {
  std::byte bytes[kNeighbourEntrySize - sizeof(float)];
};

struct HnswIO {
  // Writes the layer count, every layer record and the entry record into graph, and every
  // data record into data. Fails without writing an entry record when there is no entry
  // point. Caller holds the layer lists' read lock throughout, so no point can be added
  // meanwhile.
  template <class T>
  static IoResult<int> dump(const PointIndexation<T>& store, ByteWriter& graph, ByteWriter& data) {
    const std::vector<EntryName> names = entry_names(store);
    VELKAN_TRY(graph.put(static_cast<std::uint8_t>(store.points_by_layer.size())));
    std::vector<std::byte> scratch;
    for (std::size_t l = 0; l < store.points_by_layer.size(); ++l) {
      const auto& layer = store.points_by_layer[l];
      VELKAN_DEBUG(targets::kHnswio, "dumping layer {}, nb_point {}", l, layer.size());
      VELKAN_TRY(graph.put(MAGICLAYER));
      VELKAN_TRY(graph.put(static_cast<std::uint64_t>(layer.size())));
      for (std::size_t k = 0; k < layer.size(); ++k) {
        prefetch_ahead(store, layer, k);
        const Point<T>& point = *layer[k];
        VELKAN_CHECK_EQ(point.p_id,
                        (PointId{static_cast<std::uint8_t>(l), static_cast<std::int32_t>(k)}));
        VELKAN_TRY(dump_point(point, names, graph, data, scratch));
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

  // The dump is bound by memory latency: each point's record, then its layer-0 list. Records
  // are asked for a few points ahead and lists (through the store's hint, which may be stale)
  // a little less far, so that several are in flight at once.
  template <class T>
  static void prefetch_ahead(const PointIndexation<T>& store,
                             const typename PointIndexation<T>::Layer& layer, std::size_t k) {
    constexpr std::size_t kRecordAhead = 8;
    constexpr std::size_t kListAhead = 4;
    if (k + kRecordAhead < layer.size()) __builtin_prefetch(layer[k + kRecordAhead]);
    if (k + kListAhead < layer.size()) {
      const Point<T>* next = layer[k + kListAhead];
      const char* list = reinterpret_cast<const char*>(store.list0_hint(next->seq));
      if (list != nullptr) {
        for (std::size_t o = 0; o < 4 * 64; o += 64) __builtin_prefetch(list + o);
      }
    }
  }

  // The names of every point of the store. Caller holds the layer lists' lock.
  template <class T>
  static std::vector<EntryName> entry_names(const PointIndexation<T>& store) {
    std::size_t total = 0;
    for (const auto& layer : store.points_by_layer) total += layer.size();
    std::vector<EntryName> names(total);
    for (const auto& layer : store.points_by_layer) {
      for (const Point<T>* p : layer) {
        if (p->seq >= names.size()) names.resize(std::size_t{p->seq} + 1);
        std::byte* at = names[p->seq].bytes;
        store_le(at, p->origin_id);
        store_le(at + 8, p->p_id.layer);
        store_le(at + 9, p->p_id.rank);
      }
    }
    return names;
  }

  // One point record (its 16 lists, none once torn down) and its data record. The record
  // is made under the point's lock; scratch holds one that must go to the file field by
  // field, and an encoded payload that goes to the file past the buffer.
  template <class T>
  static IoResult<void> dump_point(const Point<T>& point, const std::vector<EntryName>& names,
                                   ByteWriter& graph, ByteWriter& data,
                                   std::vector<std::byte>& scratch) {
    bool written;
    {
      std::shared_lock lock(point.neighbourhood_lock);
      const std::size_t nb_lists = point.released ? 0 : NB_MAX_LAYER;
      std::size_t bytes = kPointHeadSize + nb_lists * sizeof(std::uint64_t);
      for (std::size_t l = 0; l < nb_lists; ++l) {
        bytes += point.neighbours(l).size() * kNeighbourEntrySize;
      }
      std::byte* room = graph.take_room(bytes);
      written = room != nullptr;
      if (!written) {
        scratch.resize(bytes);
        room = scratch.data();
      }
      encode_point_record(point, nb_lists, names, room);
    }
    if (!written) VELKAN_TRY(write_point_fields(scratch, graph));

    const std::size_t payload = payload_size(point);
    if (std::byte* at = data.take_room(kDataHeadSize + payload)) {
      store_le(at, MAGICDATAP);
      store_le(at + 4, point.origin_id);
      store_le(at + 12, static_cast<std::uint64_t>(payload));
      encode_payload_at(point, at + kDataHeadSize);
      return {};
    }
    VELKAN_TRY(data.put(MAGICDATAP));
    VELKAN_TRY(data.put(point.origin_id));
    encode_payload(point, scratch);
    VELKAN_TRY(data.put(static_cast<std::uint64_t>(scratch.size())));
    return data.write(scratch);
  }

  // The point record at out. Caller holds the point's lock.
  template <class T>
  static void encode_point_record(const Point<T>& point, std::size_t nb_lists,
                                  const std::vector<EntryName>& names, std::byte* out) {
    store_le(out, MAGICPOINT);
    store_le(out + 4, point.origin_id);
    store_le(out + 12, point.p_id.layer);
    store_le(out + 13, point.p_id.rank);
    out += kPointHeadSize;
    VELKAN_TRACE(targets::kHnswio, " point dump {} {}  ", point.p_id, point.origin_id);
    for (std::size_t l = 0; l < nb_lists; ++l) {
      const NeighbourList& list = point.neighbours(l);
      VELKAN_TRACE(targets::kHnswio, "\t dumping nbng : {} at l {}", list.size(), l);
      store_le(out, static_cast<std::uint64_t>(list.size()));
      out += sizeof(std::uint64_t);
      for (const Link& e : list) {
        std::memcpy(out, names[e.seq].bytes, sizeof(EntryName::bytes));
        store_le(out + sizeof(EntryName::bytes), e.dist_to_ref);
        out += kNeighbourEntrySize;
      }
    }
  }

  // An encoded point record written in the steps a record is made of (head fields, each
  // list's count, each entry), which are where a full buffer goes to the file.
  static IoResult<void> write_point_fields(std::span<const std::byte> record, ByteWriter& out) {
    static constexpr std::size_t kHeadFields[] = {4, 8, 1, 4};
    for (const std::size_t field : kHeadFields) {
      VELKAN_TRY(out.write(record.first(field)));
      record = record.subspan(field);
    }
    while (!record.empty()) {
      const auto count = load_le<std::uint64_t>(record.data());
      VELKAN_TRY(out.write(record.first(sizeof count)));
      record = record.subspan(sizeof count);
      for (std::uint64_t e = 0; e < count; ++e) {
        VELKAN_TRY(out.write(record.first(kNeighbourEntrySize)));
        record = record.subspan(kNeighbourEntrySize);
      }
    }
    return {};
  }
};

}  // namespace velkan
