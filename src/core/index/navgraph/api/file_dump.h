// The dump writer: names, opens, buffers, flushes and closes the two files of a dump, and
// has the index's own dump routine write them. The files are written under temporary names
// and replace those under the base name only when the whole dump has succeeded.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/index/navgraph/dist/element_types.h"
#include "core/index/navgraph/hnsw/hnsw.h"
#include "core/index/navgraph/hnswio/byte_writer.h"
#include "core/index/navgraph/hnswio/description.h"
#include "core/index/navgraph/hnswio/dump_file.h"
#include "core/index/navgraph/hnswio/format.h"
#include "core/index/navgraph/hnswio/hnsw_io.h"
#include "core/index/navgraph/hnswio/stdout_line.h"
#include "core/index/navgraph/targets.h"
#include "platform/debug_format.h"
#include "platform/log.h"

namespace velkan {

inline constexpr std::size_t kDumpBufferSize = 50'000'000;

// The header stores max_nb_connection in one byte.
inline constexpr std::uint64_t kMaxDumpableConnections = 255;

// Writes base_name + ".hnsw.graph" and base_name + ".hnsw.data"; 1, or the error met.
template <class T, class D>
std::expected<int, std::string> file_dump(Hnsw<T, D>& index, std::string_view base_name) {
  VELKAN_DEBUG(targets::kApi, "\n in file_dump : {}", debug_str(base_name));
  // Refused before any file is touched: a byte cannot hold 256, and a dump that reloads as
  // another index would be worse than none.
  if (index.max_nb_connection > kMaxDumpableConnections) {
    print_stdout_line("dump of Description, max_nb_connection > 255");
    return io_error("dump of Description, max_nb_connection > 255");
  }
  const std::string graph_name = std::string(base_name) + std::string(kGraphSuffix);
  std::optional<DumpFile> graph_file = DumpFile::open(graph_name);
  if (!graph_file) {
    VELKAN_ERROR(targets::kApi, "api::file_dump could not open file {}", debug_str(graph_name));
    print_stdout_line(fmt::format("api::file_dump: could not open file {}", debug_str(graph_name)));
    return io_error("api::file_dump could not open file");
  }
  const std::string data_name = std::string(base_name) + std::string(kDataSuffix);
  std::optional<DumpFile> data_file = DumpFile::open(data_name);
  if (!data_file) {
    print_stdout_line(fmt::format("api::file_dumpcould not open file {}", debug_str(data_name)));
    return io_error("api::file_dump could not open file");
  }
  ByteWriter graph(graph_file->fd(), kDumpBufferSize);
  ByteWriter data(data_file->fd(), kDumpBufferSize);

  const PointIndexation<T>& store = index.point_indexation;
  // Held from the header to the last record: the header then counts exactly the points that
  // follow, even while other threads insert.
  std::shared_lock layers(store.layers_lock);
  Description d;
  d.dimension = store.get_data_dimension();
  d.dumpmode = 1;
  d.max_nb_connection = static_cast<std::uint8_t>(index.max_nb_connection);
  d.nb_layer = static_cast<std::uint8_t>(index.nb_layer);
  d.ef = index.ef_construction;
  d.nb_point = store.nb_point_in_layers();
  d.dist_name = D::type_name;
  d.t_name = element_name_v<T>;
  VELKAN_DEBUG(targets::kHnswio, "dump  obtained typename {}", debug_str(d.t_name));

  IoResult<int> result = d.dump(1, graph);
  if (result) {
    auto header = data.put(MAGICDATAP);
    if (header) header = data.put(d.dimension);
    result = header ? HnswIO::dump(store, graph, data) : IoResult<int>(io_error(header.error()));
  }
  layers.unlock();
  const auto graph_flushed = graph.flush();
  const auto data_flushed = data.flush();
  if (result && !graph_flushed) result = io_error(graph_flushed.error());
  if (result && !data_flushed) result = io_error(data_flushed.error());
  // Only a whole dump, on stable storage, replaces the files under the base name.
  if (result) {
    auto placed = graph_file->sync();
    if (placed) placed = data_file->sync();
    if (placed) placed = commit_dump(*graph_file, *data_file);
    if (!placed) result = io_error(placed.error());
  }
  VELKAN_DEBUG(targets::kApi, "\n end of dump");
  return result;
}

}  // namespace velkan
