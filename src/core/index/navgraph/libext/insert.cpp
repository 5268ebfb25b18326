// Insertion entry points: copy the caller's vectors, then hand them to the index.
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "core/index/navgraph/dist/element_types.h"
#include "core/index/navgraph/libext/copy_in.h"
#include "core/index/navgraph/libext/guard.h"
#include "core/index/navgraph/libext/handle.h"
#include "core/index/navgraph/targets.h"
#include "platform/debug_format.h"
#include "platform/log.h"
#include "velkan/velkan.h"

namespace velkan {
namespace {

// Inserts one vector of len elements under data_id. The handle must hold an index of element type
// T, because as<T> is an unchecked static_cast; the export's handle type is what fixes T.
template <class T>
void insert_one(void* handle, std::uint64_t len, const T* data, std::uint64_t data_id) {
  // The f32 traces omit the element type name, which the traces of the other types include.
  constexpr bool is_f32 = std::is_same_v<T, float>;
  if constexpr (is_f32) {
    VELKAN_TRACE(targets::kLibext, "entering insert_f32, vec len is {}, id : {} ", len, data_id);
  } else {
    VELKAN_TRACE(targets::kLibext, "entering insert, type {} vec len is {}, id : {} ",
                 debug_str(element_name_v<T>), len, data_id);
  }
  // The new point's record is the one copy of the vector; the insertion reads nothing else.
  if constexpr (!is_f32) VELKAN_TRACE(targets::kLibext, "calling insert data");
  // caller_vector only wraps the caller's memory, and a len of 0 gives an empty span whatever data
  // is. The caller's array must therefore stay valid until insert_data returns.
  from_c_handle(handle).as<T>().insert_data(caller_vector(data, len), data_id);
  if constexpr (!is_f32) {
    VELKAN_TRACE(targets::kLibext, "exiting insert for type {}", debug_str(element_name_v<T>));
  }
}

// Inserts nb_vec vectors of len elements each, pairing datas[i] with data_ids[i]. Both arrays must
// hold nb_vec entries.
template <class T>
void insert_batch(void* handle, std::uint64_t nb_vec, std::uint64_t len, const T* const* datas,
                  const std::uint64_t* data_ids) {
  if constexpr (!std::is_same_v<T, float>) {
    VELKAN_TRACE(targets::kLibext, "entering parallel_insert type {}  , vec len is {}, nb_vec : {}",
                 debug_str(element_name_v<T>), len, nb_vec);
  }
  // Each vector is copied once, into its point, when the pool reaches it: no copy of the
  // whole batch ever stands beside the index.
  std::vector<typename AnnT<T>::DataRef> pairs;
  // With the capacity reserved up front, emplace_back never reallocates while the pairs are built.
  pairs.reserve(nb_vec);
  // Each pair is a span over the caller's memory plus its id. For example, nb_vec 3 gives
  // (datas[0], data_ids[0]) through (datas[2], data_ids[2]). When nb_vec is 0, neither array is
  // read.
  for (std::uint64_t i = 0; i < nb_vec; ++i) pairs.emplace_back(caller_vector(datas[i], len), data_ids[i]);
  // The whole batch is handed over in one call. The caller's vectors must stay valid until it
  // returns.
  from_c_handle(handle).as<T>().parallel_insert_data(pairs);
  // The exit trace is logged for every type, while the entry trace above is logged only for types
  // other than f32.
  VELKAN_TRACE(targets::kLibext, "exiting parallel_insert");
}

}  // namespace
}  // namespace velkan

using velkan::guarded;
using velkan::insert_batch;
using velkan::insert_one;

// One export per element type. The handle type in each signature selects the T used by insert_one.
void insert_f32(HnswApif32* handle, std::uint64_t len, const float* data, std::uint64_t data_id) {
  guarded([&] { insert_one(handle, len, data, data_id); });
}
void insert_i32(HnswApii32* handle, std::uint64_t len, const std::int32_t* data,
                std::uint64_t data_id) {
  guarded([&] { insert_one(handle, len, data, data_id); });
}
void insert_u16(HnswApiu16* handle, std::uint64_t len, const std::uint16_t* data,
                std::uint64_t data_id) {
  guarded([&] { insert_one(handle, len, data, data_id); });
}
void insert_u32(HnswApiu32* handle, std::uint64_t len, const std::uint32_t* data,
                std::uint64_t data_id) {
  guarded([&] { insert_one(handle, len, data, data_id); });
}
void insert_u8(HnswApiu8* handle, std::uint64_t len, const std::uint8_t* data,
               std::uint64_t data_id) {
  guarded([&] { insert_one(handle, len, data, data_id); });
}

// Batch exports, one per element type. Each forwards to insert_batch inside guarded, so a failure
// aborts instead of returning.
void parallel_insert_f32(HnswApif32* handle, std::uint64_t nb_vec, std::uint64_t len,
                         const float* const* datas, const std::uint64_t* data_ids) {
  guarded([&] { insert_batch(handle, nb_vec, len, datas, data_ids); });
}
void parallel_insert_i32(HnswApii32* handle, std::uint64_t nb_vec, std::uint64_t len,
                         const std::int32_t* const* datas, const std::uint64_t* data_ids) {
  guarded([&] { insert_batch(handle, nb_vec, len, datas, data_ids); });
}
void parallel_insert_u16(HnswApiu16* handle, std::uint64_t nb_vec, std::uint64_t len,
                         const std::uint16_t* const* datas, const std::uint64_t* data_ids) {
  guarded([&] { insert_batch(handle, nb_vec, len, datas, data_ids); });
}
void parallel_insert_u32(HnswApiu32* handle, std::uint64_t nb_vec, std::uint64_t len,
                         const std::uint32_t* const* datas, const std::uint64_t* data_ids) {
  guarded([&] { insert_batch(handle, nb_vec, len, datas, data_ids); });
}
void parallel_insert_u8(HnswApiu8* handle, std::uint64_t nb_vec, std::uint64_t len,
                        const std::uint8_t* const* datas, const std::uint64_t* data_ids) {
  guarded([&] { insert_batch(handle, nb_vec, len, datas, data_ids); });
}
