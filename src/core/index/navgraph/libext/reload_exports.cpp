// The exported reloaders: one per pair of element type and distance that a dump can be
// reloaded as, and the one that reloads any dump's graph without its vectors.
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/index/navgraph/api/hnsw_api.h"
#include "core/index/navgraph/dist/dist_cosine.h"
#include "core/index/navgraph/dist/dist_dot.h"
#include "core/index/navgraph/dist/dist_hamming.h"
#include "core/index/navgraph/dist/dist_jaccard.h"
#include "core/index/navgraph/dist/dist_jeffreys.h"
#include "core/index/navgraph/dist/dist_jensen_shannon.h"
#include "core/index/navgraph/dist/dist_l1.h"
#include "core/index/navgraph/dist/dist_l2.h"
#include "core/index/navgraph/dist/dist_levenshtein.h"
#include "core/index/navgraph/dist/no_dist.h"
#include "core/index/navgraph/hnswio/description.h"
#include "core/index/navgraph/hnswio/load_hnsw.h"
#include "core/index/navgraph/libext/guard.h"
#include "core/index/navgraph/libext/handle.h"
#include "core/index/navgraph/libext/make_readers.h"
#include "core/index/navgraph/targets.h"
#include "platform/debug_format.h"
#include "platform/log.h"
#include "platform/utf8.h"
#include "velkan/velkan.h"

namespace velkan {
namespace {

// The new handle, or what failed the reload. Memory that runs out anywhere in a reload fails
// it like a damaged file.
template <class T, class D, class CHandle>
IoResult<CHandle*> reload(std::string_view base_name) {
  // The try covers every step of the reload. A bad_alloc or length_error from any step becomes an
  // error result instead of reaching guarded, which would abort.
  try {
    auto readers = make_readers(base_name);
    // Each step's error is passed on unchanged. The steps run in order: open both files, read the
    // description, then load the index.
    if (!readers) return std::unexpected(std::move(readers.error()));
    // The same graph reader goes on to load_hnsw after load_description has read from it, so these
    // two calls must stay in this order.
    auto d = load_description(readers->graph);
    if (!d) return std::unexpected(std::move(d.error()));
    // T and D are fixed by the export that was called. The description read above is passed along
    // with both readers.
    auto index = load_hnsw<T, D>(readers->graph, *d, readers->data);
    if (!index) return std::unexpected(std::move(index.error()));
    // The loaded index is wrapped in HnswApi and then in a new handle, which the caller owns and
    // releases with a drop function.
    return to_c_handle<CHandle>(std::make_unique<HnswApi<T, D>>(std::move(*index)));
  } catch (const std::bad_alloc&) {
    return io_error("out of memory while reloading");
  } catch (const std::length_error&) {
    return io_error("out of memory while reloading");
  }
}

// Every failure ends here: one warning naming the base name, files closed, no handle.
template <class T, class D, class CHandle>
CHandle* reload_handle(std::uint64_t namelen, const char* name) {
  // Only exceptions that reload does not catch reach guarded and end the process.
  return guarded([&]() -> CHandle* {
    const std::string base_name = utf8_lossy(std::string_view(name, namelen));
    auto handle = reload<T, D, CHandle>(base_name);
    // The reason carried in the error is not logged. Only this warning, naming the base name, is.
    if (!handle) {
      VELKAN_WARN(targets::kLibext, "an error occured, could not reload data from {}",
                  debug_str(base_name));
      return nullptr;
    }
    return *handle;
  });
}

}  // namespace
}  // namespace velkan

// Defines an export named load_hnswdump_ELEM_DIST. For example, VELKAN_RELOADER(u8, std::uint8_t,
// DistL2, HnswApiu8) defines load_hnswdump_u8_DistL2, which returns an HnswApiu8* reloaded as u8
// elements under DistL2.
#define VELKAN_RELOADER(ELEM, T, DIST, CHANDLE)                                           \
  extern "C" CHANDLE* load_hnswdump_##ELEM##_##DIST(uint64_t namelen, const char* name) { \
    return velkan::reload_handle<T, velkan::DIST, CHANDLE>(namelen, name);                \
  }

// Twenty-one reloaders: six for f32, three for i32, and four each for u16, u32 and u8. DistCosine
// appears here for f32 even though init_hnsw_f32 does not accept it by name.
VELKAN_RELOADER(f32, float, DistCosine, HnswApif32)
VELKAN_RELOADER(f32, float, DistDot, HnswApif32)
VELKAN_RELOADER(f32, float, DistJeffreys, HnswApif32)
VELKAN_RELOADER(f32, float, DistJensenShannon, HnswApif32)
VELKAN_RELOADER(f32, float, DistL1, HnswApif32)
VELKAN_RELOADER(f32, float, DistL2, HnswApif32)
VELKAN_RELOADER(i32, std::int32_t, DistHamming, HnswApii32)
VELKAN_RELOADER(i32, std::int32_t, DistL1, HnswApii32)
VELKAN_RELOADER(i32, std::int32_t, DistL2, HnswApii32)
VELKAN_RELOADER(u16, std::uint16_t, DistHamming, HnswApiu16)
VELKAN_RELOADER(u16, std::uint16_t, DistL1, HnswApiu16)
VELKAN_RELOADER(u16, std::uint16_t, DistL2, HnswApiu16)
VELKAN_RELOADER(u16, std::uint16_t, DistLevenshtein, HnswApiu16)
VELKAN_RELOADER(u32, std::uint32_t, DistHamming, HnswApiu32)
VELKAN_RELOADER(u32, std::uint32_t, DistJaccard, HnswApiu32)
VELKAN_RELOADER(u32, std::uint32_t, DistL1, HnswApiu32)
VELKAN_RELOADER(u32, std::uint32_t, DistL2, HnswApiu32)
VELKAN_RELOADER(u8, std::uint8_t, DistHamming, HnswApiu8)
VELKAN_RELOADER(u8, std::uint8_t, DistJaccard, HnswApiu8)
VELKAN_RELOADER(u8, std::uint8_t, DistL1, HnswApiu8)
VELKAN_RELOADER(u8, std::uint8_t, DistL2, HnswApiu8)
#undef VELKAN_RELOADER

extern "C" HnswApiNodata* load_hnswdump_NoData_DistNoDist(uint64_t namelen, const char* name) {
  // This export is written out by hand because its name ends in DistNoDist. The macro would paste
  // the type name NoDist there instead.
  return velkan::reload_handle<velkan::NoData, velkan::NoDist, HnswApiNodata>(namelen, name);
}
