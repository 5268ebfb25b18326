// load_hnsw_description: a dump's header handed to C as a record of its own.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/index/navgraph/hnswio/byte_reader.h"
#include "core/index/navgraph/hnswio/description.h"
#include "core/index/navgraph/hnswio/file_io.h"
#include "core/index/navgraph/hnswio/stdout_line.h"
#include "core/index/navgraph/libext/c_records.h"
#include "core/index/navgraph/libext/guard.h"
#include "core/index/navgraph/targets.h"
#include "platform/debug_format.h"
#include "platform/log.h"
#include "platform/utf8.h"
#include "velkan/velkan.h"

namespace velkan {
namespace {

// Size of the buffer given to the FileReader used for the one header read of each call.
constexpr std::size_t kDescriptionBufferSize = 10'000'000;

// The copy has no terminating zero, so the caller must use the length stored beside it. Empty text
// gets the non-null sentinel from empty_c_array, which must never be passed to free.
std::uint8_t* c_copy(const std::string& text) {
  if (text.empty()) return empty_c_array<std::uint8_t>();
  std::uint8_t* out = c_alloc<std::uint8_t>(text.size());
  std::memcpy(out, text.data(), text.size());
  return out;
}

// Allocates one record on the C heap. The caller owns the record and its two byte arrays, and must
// free them separately.
DescriptionApi* to_c(const Description& d) {
  DescriptionApi* out = c_alloc<DescriptionApi>(1);
  // Every dump this system writes holds mode 1.
  out->dumpmode = 1;
  out->max_nb_connection = d.max_nb_connection;
  out->nb_layer = d.nb_layer;
  out->ef = d.ef;
  out->nb_point = d.nb_point;
  out->dimension = d.dimension;
  // Each length is taken from the same string that c_copy copies. The caller's length and bytes
  // therefore always agree.
  out->dist_name_len = d.dist_name.size();
  out->dist_name = c_copy(d.dist_name);
  out->t_name_len = d.t_name.size();
  out->t_name = c_copy(d.t_name);
  return out;
}

}  // namespace
}  // namespace velkan

extern "C" DescriptionApi* load_hnsw_description(uint64_t namelen, const char* name) {
  using namespace velkan;
  return guarded([&]() -> DescriptionApi* {
    // The name's namelen bytes are decoded with utf8_lossy before the file is opened.
    const std::string file_name = utf8_lossy(std::string_view(name, namelen));
    UniqueFd fd = open_for_read(file_name);
    // A file that cannot be opened is logged as an error, and the same text goes to standard
    // output. The call then returns null.
    if (!fd) {
      const std::string text = fmt::format(
          "no such file, load_hnsw_description: could not open file {}", debug_str(file_name));
      VELKAN_ERROR(targets::kLibext, "{}", text);
      print_stdout_line(text);
      return nullptr;
    }
    // The reader takes ownership of the descriptor.
    FileReader reader(std::move(fd), kDescriptionBufferSize);
    auto d = load_description(reader);
    // A header that cannot be read takes the same path as a failed open. Here the stdout line ends
    // with a trailing space.
    if (!d) {
      const std::string text =
          fmt::format("could not get descrption of hnsw from file {}", debug_str(file_name));
      VELKAN_ERROR(targets::kLibext, "{}", text);
      print_stdout_line(text + " ");
      return nullptr;
    }
    // Only the description is read; nothing after it in the file is touched.
    return to_c(*d);
  });
}
