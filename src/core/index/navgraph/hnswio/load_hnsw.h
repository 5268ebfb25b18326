// The reload body shared by every reloader: data header checks, distance check, graph
// reading, and the index assembled from the header.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/index/navgraph/dist/dist_traits.h"
#include "core/index/navgraph/dist/element_types.h"
#include "core/index/navgraph/hnsw/hnsw.h"
#include "core/index/navgraph/hnswio/byte_reader.h"
#include "core/index/navgraph/hnswio/description.h"
#include "core/index/navgraph/hnswio/format.h"
#include "core/index/navgraph/hnswio/io_result.h"
#include "core/index/navgraph/hnswio/load_point_indexation.h"
#include "core/index/navgraph/targets.h"
#include "platform/debug_format.h"
#include "platform/log.h"

namespace velkan {

// The part of a distance type name after its last "::" (the whole name without one), by
// which dumps and reloaders compare distances.
inline std::string_view distance_key(std::string_view name) {
  const auto at = name.rfind("::");
  return at == std::string_view::npos ? name : name.substr(at + 2);
}

// Refuses a store holding a vector that the distance's checks would reject at its first use,
// so that a damaged file fails here rather than at the first search.
template <class D, class T>
IoResult<void> check_stored_vectors(const PointStoreParts<T>& parts) {
  const Point<T>* first = nullptr;
  for (const auto& layer : parts.layers) {
    for (const auto& point : layer) {
      if (first == nullptr) first = point;
      if (!stored_vector_accepted<D, T>(point->values(), first->values())) {
        VELKAN_ERROR(targets::kHnswio,
                     "the vector of point {} (data id {}) cannot be measured by the distance {}",
                     point->p_id, point->origin_id, debug_str(D::type_name));
        return io_error("a vector that the distance rejects");
      }
    }
  }
  return {};
}

// The body of load_hnsw, whose allocation failures load_hnsw turns into errors.
template <class T, class D>
IoResult<std::unique_ptr<Hnsw<T, D>>> load_hnsw_body(ByteReader& graph, const Description& d,
                                                     ByteReader& data) {
  auto magic = data.get<std::uint32_t>();
  if (!magic) return std::unexpected(std::move(magic.error()));
  if (*magic != MAGICDATAP) return io_error("magic not equal to MAGICDATAP in load_point");
  auto dimension = data.get<std::uint64_t>();
  if (!dimension) return std::unexpected(std::move(dimension.error()));
  if (*dimension != d.dimension) {
    return io_error(fmt::format("data dimension incoherent {} {} ", *dimension, d.dimension));
  }
  VELKAN_DEBUG(targets::kHnswio, "distance in description = {}", debug_str(d.dist_name));
  if constexpr (!std::is_same_v<T, NoData>) {
    if (distance_key(d.dist_name) != distance_key(D::type_name)) {
      VELKAN_ERROR(targets::kHnswio, " distance in type argument : {}", debug_str(D::type_name));
      VELKAN_ERROR(targets::kHnswio, "error , dump is for distance = {}", debug_str(d.dist_name));
      return io_error(std::string("error in distances : dumped distance is : ") + d.dist_name +
                      " asked distance in loading is : " + std::string(D::type_name));
    }
  }
  VELKAN_DEBUG(targets::kHnswio, "T type name in dump = {}", debug_str(d.t_name));
  auto parts = load_point_indexation<T>(graph, d, data);
  if (!parts) return std::unexpected(std::move(parts.error()));
  if constexpr (!std::is_same_v<T, NoData>) {
    VELKAN_TRY(check_stored_vectors<D>(*parts));
  }
  auto index =
      std::make_unique<Hnsw<T, D>>(std::move(*parts), d.ef, d.max_nb_connection, d.nb_layer, D{});
  index->extend_candidates = true;
  index->keep_discarded = false;
  VELKAN_DEBUG(targets::kHnswio, "load_hnsw completed");
  return index;
}

// The graph reader stands after the header, the data reader on the data file's first byte.
// The index without vectors (NoData) accepts a dump of any distance. Memory that runs out
// while the files are read fails the load like any damaged record.
template <class T, class D>
IoResult<std::unique_ptr<Hnsw<T, D>>> load_hnsw(ByteReader& graph, const Description& d,
                                                ByteReader& data) {
  try {
    return load_hnsw_body<T, D>(graph, d, data);
  } catch (const std::bad_alloc&) {
    return io_error("out of memory while reloading");
  } catch (const std::length_error&) {
    return io_error("out of memory while reloading");
  }
}

}  // namespace velkan
