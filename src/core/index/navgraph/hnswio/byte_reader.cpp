/*
 * Holds the slow paths of the byte readers: bulk reads that grow with the data, skips, and the
 * refills that read_exact and get fall back on. FileReader counts in filled_ every byte taken from
 * the descriptor, and together with the size from fstat this gives remaining(). MemoryReader holds
 * all its bytes from the start, so its refill can only fail.
 */
#include "core/index/navgraph/hnswio/byte_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velkan {

namespace {
constexpr const char* kEof = "failed to fill whole buffer";
constexpr std::uint64_t kChunk = 1 << 20;
}  // namespace

IoResult<void> ByteReader::read_bytes(std::uint64_t n, std::vector<std::byte>& out) {
  out.clear();
  if (n > remaining()) return io_error(kEof);
  // Each step is at least one chunk and at most what is already held, so the vector about doubles
  // as bytes arrive: for n of 5 MiB the sizes are 1, 2, 4, then 5 MiB.
  while (out.size() < n) {
    const std::size_t have = out.size();
    const std::size_t step = static_cast<std::size_t>(
        std::min<std::uint64_t>(n - have, std::max<std::uint64_t>(have, kChunk)));
    out.resize(have + step);
    if (auto r = read_exact(std::span(out).subspan(have)); !r) return r;
  }
  return {};
}

IoResult<void> ByteReader::skip(std::uint64_t n) {
  if (n > remaining()) return io_error(kEof);
  // Held bytes are consumed in place. Only the rest is read, through one scratch buffer of at most
  // one chunk that every pass reuses.
  const std::size_t held = static_cast<std::size_t>(std::min<std::uint64_t>(n, buffered()));
  pos_ += held;
  n -= held;
  if (n == 0) return {};
  std::vector<std::byte> scratch(static_cast<std::size_t>(std::min(n, kChunk)));
  while (n > 0) {
    const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(n, scratch.size()));
    if (auto r = read_exact(std::span(scratch).first(step)); !r) return r;
    n -= step;
  }
  return {};
}

FileReader::FileReader(UniqueFd fd, std::size_t capacity)
    : fd_(std::move(fd)),
      capacity_(capacity),
      buffer_(std::make_unique_for_overwrite<std::byte[]>(capacity)) {
  struct stat st {};
  // Only a regular file has a size worth trusting. A pipe or device keeps size_ at kUnknown, and
  // so does remaining().
  if (::fstat(fd_.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0) {
    size_ = static_cast<std::uint64_t>(st.st_size);
  }
}

std::uint64_t FileReader::remaining() const {
  if (size_ == kUnknown) return kUnknown;
  const std::uint64_t consumed = filled_ - buffered();
  // A file that grew since fstat can yield more than size_. In that case 0 is reported instead of
  // a wrapped count.
  return consumed <= size_ ? size_ - consumed : 0;
}

IoResult<std::size_t> FileReader::read_some(std::byte* out, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd_.get(), out, n);
    // A count of 0 means end of file. A read cut short by a signal is retried.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return io_error(std::strerror(errno));
  }
}

IoResult<void> FileReader::read_beyond(std::span<std::byte> out) {
  std::size_t done = std::min(buffered(), out.size());
  if (done != 0) std::memcpy(out.data(), pos_, done);
  pos_ += done;
  // The held bytes are used up first, so inside the loop buffered() is zero and every pass reads
  // from the descriptor. A read of zero bytes before out is full is an end of file.
  while (done < out.size()) {
    const std::size_t want = out.size() - done;
    if (want >= capacity_) {
      // A read as large as the buffer bypasses it.
      auto got = read_some(out.data() + done, want);
      if (!got) return std::unexpected(std::move(got.error()));
      if (*got == 0) return io_error(kEof);
      done += *got;
      filled_ += *got;
      continue;
    }
    auto got = read_some(buffer_.get(), capacity_);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) return io_error(kEof);
    filled_ += *got;
    pos_ = buffer_.get();
    end_ = pos_ + *got;
    const std::size_t take = std::min(*got, want);
    std::memcpy(out.data() + done, pos_, take);
    pos_ += take;
    done += take;
  }
  return {};
}

IoResult<void> MemoryReader::read_beyond(std::span<std::byte>) {
  // Every byte of a memory source is held from the start, so a refill means the source is too
  // short. The rest is consumed before the error is returned.
  pos_ = end_;
  return io_error(kEof);
}

}  // namespace velkan
