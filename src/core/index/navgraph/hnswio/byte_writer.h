// A buffered writer over an open file: bytes collect in the buffer and reach the file when
// the buffer cannot take the next write, and at flush; a write at least as large as the
// buffer goes to the file directly.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "core/index/navgraph/hnswio/io_result.h"
#include "core/index/navgraph/hnswio/little_endian.h"

namespace velkan {

class ByteWriter {
 public:
  // The descriptor stays the caller's and must outlive the writer.
  ByteWriter(int fd, std::size_t capacity);

  IoResult<void> write(std::span<const std::byte> bytes);

  template <DumpNumber U>
  IoResult<void> put(U value) {
    std::byte raw[sizeof(U)];
    store_le(raw, value);
    return write(raw);
  }

  // Hands every buffered byte to the file.
  IoResult<void> flush();

 private:
  IoResult<void> write_all(std::span<const std::byte> bytes);

  int fd_;
  std::size_t capacity_;
  std::size_t used_ = 0;
  std::unique_ptr<std::byte[]> buffer_;
};

}  // namespace velkan
