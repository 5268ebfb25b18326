/*
 * Writes and reads the graph file's header. It holds a magic (read back as a 32-bit number), then
 * the dump mode, max_nb_connection and nb_layer as single bytes. Next come ef, nb_point and
 * dimension as 8-byte numbers, then the distance name and the T name, each an 8-byte length
 * followed by its bytes. load_description reads the same fields, in the order and width dump
 * writes them, so the two must change together.
 */
#include "core/index/navgraph/hnswio/description.h"

#include <cstdio>
#include <string_view>

#include "core/index/navgraph/hnsw/point.h"
#include "core/index/navgraph/hnswio/format.h"
#include "core/index/navgraph/hnswio/stdout_line.h"
#include "core/index/navgraph/targets.h"
#include "platform/debug_format.h"
#include "platform/log.h"
#include "platform/utf8.h"

namespace velkan {

namespace {

// The byte count goes in front and no terminator follows, so an empty name takes 8 bytes.
IoResult<void> put_text(ByteWriter& out, std::string_view text) {
  VELKAN_TRY(out.put<std::uint64_t>(text.size()));
  return out.write(std::as_bytes(std::span(text.data(), text.size())));
}

// A name of at most kMaxNameLength bytes, which must be valid UTF-8.
IoResult<std::string> read_name(ByteReader& in, std::uint64_t length) {
  // The caller bounds length by kMaxNameLength before this allocation, so a damaged count cannot
  // ask for a large string.
  std::string name(static_cast<std::size_t>(length), '\0');
  if (auto r = in.read_exact(std::as_writable_bytes(std::span(name))); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // The bytes are already consumed from the reader when the UTF-8 check fails.
  if (!utf8_valid(name)) return io_error("stream did not contain valid UTF-8");
  return name;
}

}  // namespace

IoResult<int> Description::dump(std::uint8_t mode, ByteWriter& out) const {
  VELKAN_INFO(targets::kHnswio, "in dump of description");
  // With names of 2 and 3 bytes, the header takes 4 + 3 + 24 + (8 + 2) + (8 + 3) = 52 bytes.
  VELKAN_TRY(out.put(MAGICDESCR));
  VELKAN_TRY(out.put(mode));
  VELKAN_TRY(out.put(max_nb_connection));
  VELKAN_TRY(out.put(nb_layer));
  // By the time of this check, four fields are already in the writer's buffer. They stay there
  // after the error.
  if (nb_layer != NB_MAX_LAYER) {
    print_stdout_line("dump of Description, nb_layer != NB_MAX_LAYER");
    return io_error("dump of Description, nb_layer != NB_MAX_LAYER");
  }
  VELKAN_INFO(targets::kHnswio, "dumping ef {}", ef);
  VELKAN_TRY(out.put(ef));
  VELKAN_INFO(targets::kHnswio, "dumping nb point {}", nb_point);
  VELKAN_TRY(out.put(nb_point));
  VELKAN_INFO(targets::kHnswio, "dumping dimension of data {}", dimension);
  VELKAN_TRY(out.put(dimension));
  VELKAN_INFO(targets::kHnswio, "distance name {} ", debug_str(dist_name));
  VELKAN_TRY(put_text(out, dist_name));
  VELKAN_INFO(targets::kHnswio, "T name {} ", debug_str(t_name));
  VELKAN_TRY(put_text(out, t_name));
  // Success is 1. Failures come back as errors.
  return 1;
}

IoResult<Description> load_description(ByteReader& in) {
  Description d;
  auto magic = in.get<std::uint32_t>();
  if (!magic) return std::unexpected(std::move(magic.error()));
  VELKAN_DEBUG(targets::kHnswio, " magic {:X} ", *magic);
  // An old-format magic is told apart from an unknown one and gets its own message and a line on
  // standard output.
  if (*magic == MAGICDESCR_OLD) {
    VELKAN_INFO(targets::kHnswio, "old version of dump..., exiting");
    print_stdout_line("old version of dump");
    return io_error("old format of dump");
  }
  if (*magic != MAGICDESCR) {
    VELKAN_INFO(targets::kHnswio, "bad magic");
    return io_error("bad magic at descr beginning");
  }
  // Each field is read in file order; the first failed read is the result.
  auto read = [&in](auto& field) -> IoResult<void> {
    // The read width comes from the field's own type. That is one byte for dumpmode,
    // max_nb_connection and nb_layer, and eight for ef, nb_point and dimension, as dump writes
    // them.
    auto v = in.get<std::remove_reference_t<decltype(field)>>();
    if (!v) return std::unexpected(std::move(v.error()));
    field = *v;
    return {};
  };
  // The fields follow the magic in dump's order, with dumpmode standing where dump writes its mode
  // argument.
  VELKAN_TRY(read(d.dumpmode));
  VELKAN_INFO(targets::kHnswio, " dumpmode {} ", d.dumpmode);
  VELKAN_TRY(read(d.max_nb_connection));
  VELKAN_INFO(targets::kHnswio, " max_nb_connection {} ", d.max_nb_connection);
  VELKAN_TRY(read(d.nb_layer));
  VELKAN_INFO(targets::kHnswio, "nb_layer  {} ", d.nb_layer);
  VELKAN_TRY(read(d.ef));
  VELKAN_INFO(targets::kHnswio, "ef  {} ", d.ef);
  VELKAN_TRY(read(d.nb_point));
  VELKAN_TRY(read(d.dimension));
  VELKAN_INFO(targets::kHnswio, "nb_point {} dimension {} ", d.nb_point, d.dimension);

  auto dist_len = in.get<std::uint64_t>();
  if (!dist_len) return std::unexpected(std::move(dist_len.error()));
  VELKAN_DEBUG(targets::kHnswio, "length of distance name {} ", *dist_len);
  // The length is checked before any memory is taken for the name. A length equal to the limit is
  // still accepted.
  if (*dist_len > kMaxNameLength) {
    VELKAN_INFO(targets::kHnswio, " length of distance name > 256");
    print_stdout_line(" length of distance name should not exceed 256");
    return io_error("bad lenght for distance name");
  }
  auto dist_name = read_name(in, *dist_len);
  if (!dist_name) return std::unexpected(std::move(dist_name.error()));
  d.dist_name = std::move(*dist_name);
  VELKAN_DEBUG(targets::kHnswio, "distance name {} ", debug_str(d.dist_name));

  auto t_len = in.get<std::uint64_t>();
  if (!t_len) return std::unexpected(std::move(t_len.error()));
  VELKAN_DEBUG(targets::kHnswio, "length of T  name {} ", *t_len);
  if (*t_len > kMaxNameLength) {
    print_stdout_line(" length of T name should not exceed 256");
    return io_error("bad lenght for T name");
  }
  auto t_name = read_name(in, *t_len);
  if (!t_name) return std::unexpected(std::move(t_name.error()));
  d.t_name = std::move(*t_name);
  VELKAN_DEBUG(targets::kHnswio, "T type name {} ", debug_str(d.t_name));
  VELKAN_DEBUG(targets::kHnswio, " end of description load \n");
  return d;
}

}  // namespace velkan
