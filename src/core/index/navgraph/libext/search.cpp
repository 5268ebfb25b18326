// Search entry points: copy the caller's queries, search, and hand back C records.
#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "core/index/navgraph/dist/element_types.h"
#include "core/index/navgraph/libext/c_records.h"
#include "core/index/navgraph/libext/copy_in.h"
#include "core/index/navgraph/libext/guard.h"
#include "core/index/navgraph/libext/handle.h"
#include "core/index/navgraph/targets.h"
#include "platform/debug_format.h"
#include "platform/log.h"
#include "velkan/velkan.h"

namespace velkan {
namespace {

// Searches one query. It copies the caller's len elements into an owned vector, asks the index
// behind handle for k_neighbours results with ef_search, and wraps the converted results in a C
// record. T is deduced from the data pointer at each entry point, and it selects the typed view of
// the handle through as<T>().
template <class T>
NeighbourhoodApi* search_one(void* handle, std::uint64_t len, const T* data,
                             std::uint64_t k_neighbours, std::uint64_t ef_search) {
  // Float queries are logged without a type name. Every other element type adds its element_name_v
  // text, quoted by debug_str.
  if constexpr (std::is_same_v<T, float>) {
    VELKAN_TRACE(targets::kLibext,
                 "entering search_neighbours , vec len is {}, id : {} ef_search {}", len,
                 k_neighbours, ef_search);
  } else {
    VELKAN_TRACE(targets::kLibext,
                 "entering search_neighbours type {}, vec len is {}, id : {} ef_search {}",
                 debug_str(element_name_v<T>), len, k_neighbours, ef_search);
  }
  // The search runs on this copy, so the caller's buffer is read only here, by copy_vector.
  const std::vector<T> query = copy_vector(data, len);
  VELKAN_TRACE(targets::kLibext, "calling search neighbours {}", debug_list(std::span<const T>(query)));
  const std::vector<Neighbour> found =
      from_c_handle(handle).as<T>().search_neighbours(query, k_neighbours, ef_search);
  // The neighbours are converted into a C array while found is still alive, because found is
  // destroyed when the function returns.
  NeighbourApi* neighbours = to_c_neighbours(found);
  VELKAN_TRACE(targets::kLibext, " got nb neighbours {}", found.size());
  VELKAN_TRACE(targets::kLibext, "search_neighbours returning nb neighbours {} id ptr {} ",
               found.size(), debug_addr(neighbours));
  // A single record is allocated through c_alloc, so it and the neighbours array it points to
  // outlive this function's vectors when they are handed to the C caller.
  auto* answer = c_alloc<NeighbourhoodApi>(1);
  // The count is stored separately as a signed 64-bit value, so an empty result gives
  // nb_neighbours 0.
  answer->nb_neighbours = static_cast<std::int64_t>(found.size());
  answer->neighbours = neighbours;
  return answer;
}

// Searches nb_vec queries of len elements each in one call. It copies them all with copy_vectors,
// views each copy as a span, runs parallel_search_neighbours on the typed index, and packs one
// NeighbourhoodApi per answer into a batch record.
template <class T>
NeighbourhoodBatchApi* search_batch(void* handle, std::uint64_t nb_vec, std::uint64_t len,
                                    const T* const* datas, std::uint64_t k_neighbours,
                                    std::uint64_t ef_search) {
  VELKAN_TRACE(targets::kLibext, "recieving // search request for type: {} with {} vectors",
               debug_str(element_name_v<T>), nb_vec);
  const std::vector<std::vector<T>> queries = copy_vectors(datas, nb_vec, len);
  // Each span points into queries. Both are locals of this frame, so the spans stay valid for the
  // whole search.
  const std::vector<std::span<const T>> views(queries.begin(), queries.end());
  std::vector<std::vector<Neighbour>> answers =
      from_c_handle(handle).as<T>().parallel_search_neighbours(views, k_neighbours, ef_search);
  // A batch with zero queries uses empty_c_array instead of a zero-length c_alloc, so
  // neighbourhoods is set in either case.
  NeighbourhoodApi* hoods =
      nb_vec == 0 ? empty_c_array<NeighbourhoodApi>() : c_alloc<NeighbourhoodApi>(nb_vec);
  // hoods[i] receives the i-th answer as returned by parallel_search_neighbours.
  for (std::size_t i = 0; i < answers.size(); ++i) {
    hoods[i].nb_neighbours = static_cast<std::int64_t>(answers[i].size());
    hoods[i].neighbours = to_c_neighbours(answers[i]);
    // Swapping with an empty vector frees each answer's memory as soon as its C copy exists, so a
    // large batch never holds both forms of every answer at once.
    std::vector<Neighbour>().swap(answers[i]);
  }
  VELKAN_TRACE(targets::kLibext, " reconstructed output  pointers to vectors");
  auto* batch = c_alloc<NeighbourhoodBatchApi>(1);
  // nb_request repeats nb_vec, which is the number of entries allocated in neighbourhoods.
  batch->nb_request = nb_vec;
  batch->neighbourhoods = hoods;
  return batch;
}

}  // namespace
}  // namespace velkan

using velkan::guarded;
using velkan::search_batch;
using velkan::search_one;

// The five single-query entry points differ only in element type. Each lambda captures the
// arguments by reference and is run by guarded, and guarded's return value is passed straight back
// to the caller.
NeighbourhoodApi* search_neighbours_f32(HnswApif32* handle, std::uint64_t len, const float* data,
                                        std::uint64_t k_neighbours, std::uint64_t ef_search) {
  return guarded([&] { return search_one(handle, len, data, k_neighbours, ef_search); });
}
NeighbourhoodApi* search_neighbours_i32(HnswApii32* handle, std::uint64_t len,
                                        const std::int32_t* data, std::uint64_t k_neighbours,
                                        std::uint64_t ef_search) {
  return guarded([&] { return search_one(handle, len, data, k_neighbours, ef_search); });
}
NeighbourhoodApi* search_neighbours_u16(HnswApiu16* handle, std::uint64_t len,
                                        const std::uint16_t* data, std::uint64_t k_neighbours,
                                        std::uint64_t ef_search) {
  return guarded([&] { return search_one(handle, len, data, k_neighbours, ef_search); });
}
NeighbourhoodApi* search_neighbours_u32(HnswApiu32* handle, std::uint64_t len,
                                        const std::uint32_t* data, std::uint64_t k_neighbours,
                                        std::uint64_t ef_search) {
  return guarded([&] { return search_one(handle, len, data, k_neighbours, ef_search); });
}
NeighbourhoodApi* search_neighbours_u8(HnswApiu8* handle, std::uint64_t len,
                                       const std::uint8_t* data, std::uint64_t k_neighbours,
                                       std::uint64_t ef_search) {
  return guarded([&] { return search_one(handle, len, data, k_neighbours, ef_search); });
}

// The batch entry points mirror the single-query ones: datas holds nb_vec pointers, each to len
// elements of the matching type.
NeighbourhoodBatchApi* parallel_search_neighbours_f32(HnswApif32* handle, std::uint64_t nb_vec,
                                                      std::uint64_t len, const float* const* datas,
                                                      std::uint64_t k_neighbours,
                                                      std::uint64_t ef_search) {
  return guarded([&] { return search_batch(handle, nb_vec, len, datas, k_neighbours, ef_search); });
}
NeighbourhoodBatchApi* parallel_search_neighbours_i32(HnswApii32* handle, std::uint64_t nb_vec,
                                                      std::uint64_t len,
                                                      const std::int32_t* const* datas,
                                                      std::uint64_t k_neighbours,
                                                      std::uint64_t ef_search) {
  return guarded([&] { return search_batch(handle, nb_vec, len, datas, k_neighbours, ef_search); });
}
NeighbourhoodBatchApi* parallel_search_neighbours_u16(HnswApiu16* handle, std::uint64_t nb_vec,
                                                      std::uint64_t len,
                                                      const std::uint16_t* const* datas,
                                                      std::uint64_t k_neighbours,
                                                      std::uint64_t ef_search) {
  return guarded([&] { return search_batch(handle, nb_vec, len, datas, k_neighbours, ef_search); });
}
NeighbourhoodBatchApi* parallel_search_neighbours_u32(HnswApiu32* handle, std::uint64_t nb_vec,
                                                      std::uint64_t len,
                                                      const std::uint32_t* const* datas,
                                                      std::uint64_t k_neighbours,
                                                      std::uint64_t ef_search) {
  return guarded([&] { return search_batch(handle, nb_vec, len, datas, k_neighbours, ef_search); });
}
NeighbourhoodBatchApi* parallel_search_neighbours_u8(HnswApiu8* handle, std::uint64_t nb_vec,
                                                     std::uint64_t len,
                                                     const std::uint8_t* const* datas,
                                                     std::uint64_t k_neighbours,
                                                     std::uint64_t ef_search) {
  // The u8 variant follows the same path, with T deduced as std::uint8_t from datas.
  return guarded([&] { return search_batch(handle, nb_vec, len, datas, k_neighbours, ef_search); });
}
