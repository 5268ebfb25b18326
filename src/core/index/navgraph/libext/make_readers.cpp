/*
 * Builds the dump's two file names by appending kGraphSuffix and kDataSuffix to the base name,
 * then opens each for reading. On a failed open, the full file name is printed on standard output.
 * Each reader gets a kReloadBufferSize buffer, 1 << 20 bytes.
 */
#include "core/index/navgraph/libext/make_readers.h"

#include <string>

#include "core/index/navgraph/hnswio/file_io.h"
#include "core/index/navgraph/hnswio/format.h"
#include "core/index/navgraph/hnswio/stdout_line.h"
#include "platform/debug_format.h"

namespace velkan {

IoResult<DumpReaders> make_readers(std::string_view base_name) {
  const std::string graph_name = std::string(base_name) + std::string(kGraphSuffix);
  UniqueFd graph = open_for_read(graph_name);
  if (!graph) {
    print_stdout_line(fmt::format("make_readers : could not open file {}", debug_str(graph_name)));
    // The returned error does not carry the file name. Only the stdout line names it.
    return io_error("make_readers : could not open file");
  }
  const std::string data_name = std::string(base_name) + std::string(kDataSuffix);
  UniqueFd data = open_for_read(data_name);
  if (!data) {
    print_stdout_line(fmt::format("make_readers: could not open file {}", debug_str(data_name)));
    return io_error("make_readers: could not open file");
  }
  // Both descriptors are moved into their readers, which own them from here on.
  return DumpReaders{FileReader(std::move(graph), kReloadBufferSize),
                     FileReader(std::move(data), kReloadBufferSize)};
}

}  // namespace velkan
