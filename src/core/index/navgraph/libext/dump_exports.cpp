// The exported dump functions: one function under five names, each taking a handle of any
// kind.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/index/navgraph/libext/guard.h"
#include "core/index/navgraph/libext/handle.h"
#include "core/index/navgraph/targets.h"
#include "platform/log.h"
#include "platform/utf8.h"
#include "velkan/velkan.h"

namespace velkan {
namespace {

// Shared body of the five exports. It decodes the base name and asks the handle's index to dump
// itself, returning 1 on success and -1 on failure.
std::int64_t dump_handle(void* handle, std::uint64_t namelen, const char* name) {
  return guarded([&]() -> std::int64_t {
    VELKAN_INFO(targets::kLibext, "receiving request for file dump");
    const std::string base_name = utf8_lossy(std::string_view(name, namelen));
    // file_dump is reached through AnnBase, so the element type behind the handle need not match
    // the export's suffix.
    return from_c_handle(handle).index->file_dump(base_name) ? 1 : -1;
  });
}

}  // namespace
}  // namespace velkan

// The five exports differ only in their names. Each forwards unchanged to dump_handle, which does
// its work inside guarded.
extern "C" int64_t file_dump_f32(void* handle, uint64_t namelen, const char* name) {
  return velkan::dump_handle(handle, namelen, name);
}
extern "C" int64_t file_dump_i32(void* handle, uint64_t namelen, const char* name) {
  return velkan::dump_handle(handle, namelen, name);
}
extern "C" int64_t file_dump_u16(void* handle, uint64_t namelen, const char* name) {
  return velkan::dump_handle(handle, namelen, name);
}
extern "C" int64_t file_dump_u32(void* handle, uint64_t namelen, const char* name) {
  return velkan::dump_handle(handle, namelen, name);
}
extern "C" int64_t file_dump_u8(void* handle, uint64_t namelen, const char* name) {
  return velkan::dump_handle(handle, namelen, name);
}
