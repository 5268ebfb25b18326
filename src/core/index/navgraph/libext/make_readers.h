// Opens the two files of a dump for reading, each behind its own buffered reader.
#pragma once

#include <string_view>

#include "core/index/navgraph/hnswio/byte_reader.h"
#include "core/index/navgraph/hnswio/io_result.h"

namespace velkan {

struct DumpReaders {
  FileReader graph;
  FileReader data;
};

// Large enough that reading costs few system calls and most records are parsed in place.
inline constexpr std::size_t kReloadBufferSize = std::size_t{1} << 20;

// The graph file first; when it cannot be opened the data file is not tried. Each failure
// prints its line on standard output.
IoResult<DumpReaders> make_readers(std::string_view base_name);

}  // namespace velkan
