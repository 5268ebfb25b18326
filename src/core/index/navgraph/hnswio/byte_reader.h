// Byte sources of a reload: exact reads that fill the buffer or fail, and how many bytes the
// source can still give, so that every count read from a file is checked before memory is
// reserved for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "core/index/navgraph/hnswio/file_io.h"
#include "core/index/navgraph/hnswio/io_result.h"
#include "core/index/navgraph/hnswio/little_endian.h"

namespace velkan {

class ByteReader {
 public:
  // What size() and remaining() return for a source whose length cannot be known (a pipe).
  static constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();

  virtual ~ByteReader() = default;

  // Fills out completely, or fails; running out of data first is a failure.
  IoResult<void> read_exact(std::span<std::byte> out) {
    if (out.size() <= buffered()) [[likely]] {
      if (!out.empty()) std::memcpy(out.data(), pos_, out.size());
      pos_ += out.size();
      return {};
    }
    return read_beyond(out);
  }
  // Bytes of the whole source, or kUnknown.
  virtual std::uint64_t size() const = 0;
  // Bytes left before the end of the source, or kUnknown.
  virtual std::uint64_t remaining() const = 0;

  template <DumpNumber U>
  IoResult<U> get() {
    if (sizeof(U) <= buffered()) [[likely]] {
      const U value = load_le<U>(pos_);
      pos_ += sizeof(U);
      return value;
    }
    std::byte raw[sizeof(U)];
    if (auto r = read_beyond(raw); !r) return std::unexpected(std::move(r.error()));
    return load_le<U>(raw);
  }

  // The next n bytes, consumed, when the reader already holds them; null otherwise, and
  // nothing is consumed. They stay valid until the next read.
  const std::byte* take_held(std::uint64_t n) noexcept {
    if (n > buffered()) return nullptr;
    const std::byte* at = pos_;
    pos_ += n;
    return at;
  }

  // Whether count items of at least unit bytes each can still be in the source.
  bool can_hold(std::uint64_t count, std::uint64_t unit) const {
    return unit == 0 || count <= remaining() / unit;
  }
  // Whether the whole source could hold them: a count beyond that is no cut file's, it is
  // too large.
  bool could_ever_hold(std::uint64_t count, std::uint64_t unit) const {
    return unit == 0 || count <= size() / unit;
  }

  // Reads n bytes into out (replacing its content). Memory grows only with the bytes that
  // actually arrive, so a length that a file's apparent size allows (a sparse file, a pipe
  // of unknown length) reserves little ahead of its content.
  IoResult<void> read_bytes(std::uint64_t n, std::vector<std::byte>& out);
  // Consumes n bytes without keeping them.
  IoResult<void> skip(std::uint64_t n);

 protected:
  // Bytes held between pos_ and end_, not yet consumed.
  std::size_t buffered() const noexcept { return static_cast<std::size_t>(end_ - pos_); }
  // Fills out when the bytes held are too few: those first, then more from the source.
  virtual IoResult<void> read_beyond(std::span<std::byte> out) = 0;

  const std::byte* pos_ = nullptr;
  const std::byte* end_ = nullptr;
};

// Over a file, through a buffer of its own; owns the descriptor.
class FileReader final : public ByteReader {
 public:
  FileReader(UniqueFd fd, std::size_t capacity);

  std::uint64_t size() const override { return size_; }
  std::uint64_t remaining() const override;

 private:
  IoResult<void> read_beyond(std::span<std::byte> out) override;
  IoResult<std::size_t> read_some(std::byte* out, std::size_t n);

  UniqueFd fd_;
  std::size_t capacity_;
  std::unique_ptr<std::byte[]> buffer_;
  // The file's size when it is a regular file, else kUnknown.
  std::uint64_t size_ = kUnknown;
  // Bytes read from the file so far, the buffered ones included.
  std::uint64_t filled_ = 0;
};

// Over bytes in memory, borrowed for the reader's life.
class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::span<const std::byte> bytes) : size_(bytes.size()) {
    pos_ = bytes.data();
    end_ = bytes.data() + bytes.size();
  }

  std::uint64_t size() const override { return size_; }
  std::uint64_t remaining() const override { return buffered(); }

 private:
  IoResult<void> read_beyond(std::span<std::byte> out) override;

  std::size_t size_;
};

}  // namespace velkan
