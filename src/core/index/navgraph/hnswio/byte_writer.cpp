/*
 * Holds the writer's slow paths: writes the buffer cannot take as it stands, flushing, and the
 * loop that hands bytes to the descriptor until all of them are taken.
 */
#include "core/index/navgraph/hnswio/byte_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velkan {

ByteWriter::ByteWriter(int fd, std::size_t capacity)
    : fd_(fd),
      capacity_(capacity),
      buffer_(std::make_unique_for_overwrite<std::byte[]>(capacity)) {}

IoResult<void> ByteWriter::write_through(std::span<const std::byte> bytes) {
  // Flushing first keeps the file's bytes in the order they were written. A small write then
  // starts the emptied buffer.
  if (auto flushed = flush(); !flushed) return flushed;
  if (bytes.size() >= capacity_) return write_all(bytes);
  std::memcpy(buffer_.get(), bytes.data(), bytes.size());
  used_ = bytes.size();
  return {};
}

IoResult<void> ByteWriter::flush() {
  if (used_ == 0) return {};
  // The buffer empties whatever the outcome: bytes the file refused are not retried.
  const std::size_t n = used_;
  used_ = 0;
  return write_all({buffer_.get(), n});
}

IoResult<void> ByteWriter::write_all(std::span<const std::byte> bytes) {
  // write may take fewer bytes than asked. The loop goes on from where it stopped, retries after a
  // signal, and treats a write of zero bytes as failure.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(std::strerror(errno));
    }
    if (n == 0) return io_error("failed to write whole buffer");
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace velkan
