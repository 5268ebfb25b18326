// The header of a dump's graph file.
#pragma once

#include <cstdint>
#include <string>

#include "core/index/navgraph/hnswio/byte_reader.h"
#include "core/index/navgraph/hnswio/byte_writer.h"
#include "core/index/navgraph/hnswio/io_result.h"

namespace velkan {

struct Description {
  std::uint8_t dumpmode = 0;
  std::uint8_t max_nb_connection = 0;
  std::uint8_t nb_layer = 0;
  std::uint64_t ef = 0;
  std::uint64_t nb_point = 0;
  std::uint64_t dimension = 0;
  std::string dist_name;
  std::string t_name;

  // Writes the header with the given dump mode. Refuses any nb_layer but 16 after its first
  // 7 bytes, with a line on standard output.
  IoResult<int> dump(std::uint8_t mode, ByteWriter& out) const;
};

// Reads a header from the start of a graph file; the reader is left on the byte after it.
IoResult<Description> load_description(ByteReader& in);

}  // namespace velkan
