// A buffered writer over an open file: bytes collect in the buffer and reach the file when
// the buffer cannot take the next write, and at flush; a write at least as large as the
// buffer goes to the file directly.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <span>

#include "core/index/navgraph/hnswio/io_result.h"
#include "core/index/navgraph/hnswio/little_endian.h"

namespace velkan {

class ByteWriter {
 public:
  // The descriptor stays the caller's and must outlive the writer.
  ByteWriter(int fd, std::size_t capacity);

  IoResult<void> write(std::span<const std::byte> bytes) {
    if (fits(bytes.size())) [[likely]] {
      std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
      used_ += bytes.size();
      return {};
    }
    return write_through(bytes);
  }

  template <DumpNumber U>
  IoResult<void> put(U value) {
    if (fits(sizeof(U))) [[likely]] {
      store_le(buffer_.get() + used_, value);
      used_ += sizeof(U);
      return {};
    }
    std::byte raw[sizeof(U)];
    store_le(raw, value);
    return write_through(raw);
  }

  // The next n bytes of the buffer, counted as written, for the caller to fill; null when n
  // bytes would not go into the buffer without a flush. Writes that fit one after the other
  // fit as one, so the file gets the same bytes at the same moments either way.
  std::byte* take_room(std::size_t n) noexcept {
    if (!fits(n)) return nullptr;
    std::byte* at = buffer_.get() + used_;
    used_ += n;
    return at;
  }

  // Hands every buffered byte to the file.
  IoResult<void> flush();

 private:
  bool fits(std::size_t n) const noexcept { return n <= capacity_ - used_ && n < capacity_; }
  // A write the buffer cannot take as it stands.
  IoResult<void> write_through(std::span<const std::byte> bytes);
  IoResult<void> write_all(std::span<const std::byte> bytes);

  int fd_;
  std::size_t capacity_;
  std::size_t used_ = 0;
  std::unique_ptr<std::byte[]> buffer_;
};

}  // namespace velkan
