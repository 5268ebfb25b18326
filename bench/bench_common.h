// What the benchmark's translation units share: the data, the settings of both indexes, and
// the face that each library shows to the measuring code.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace bench {

constexpr std::size_t kK = 10;
constexpr std::array<std::size_t, 5> kEfs = {16, 32, 64, 128, 256};
constexpr std::size_t kMaxNbConnection = 16;
constexpr std::size_t kEfConstruction = 200;
constexpr std::size_t kNbLayer = 16;

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Row-major vectors, one per row.
struct Matrix {
  std::size_t rows = 0;
  std::size_t dim = 0;
  std::vector<float> values;

  std::span<const float> row(std::size_t i) const { return {values.data() + i * dim, dim}; }
};

// Runs f(0) ... f(n - 1) on `threads` plain threads, each taking the next index as it frees up.
void parallel_for(std::size_t n, std::size_t threads, const std::function<void(std::size_t)>& f);

// The ids of the k exact nearest data rows of each query, query after query.
std::vector<std::uint32_t> ground_truth(const Matrix& data, const Matrix& queries,
                                        std::size_t threads);

// One index library as the measuring code drives it. Every call may throw on failure.
class Library {
 public:
  virtual ~Library() = default;
  // Builds the index over every row of data: ids are row numbers.
  virtual void build_parallel(const Matrix& data) = 0;
  virtual void build_one_thread(const Matrix& data) = 0;
  // Ids of the k nearest, nearest first.
  virtual void search_one(std::span<const float> query, std::size_t ef,
                          std::vector<std::uint64_t>& ids) = 0;
  virtual void search_batch(const Matrix& queries, std::size_t ef,
                            std::vector<std::vector<std::uint64_t>>& ids) = 0;
  // Writes the built index under base (a path without suffix) and returns the files written.
  virtual std::vector<std::string> dump(const std::string& base) = 0;
  // Loads what dump(base) wrote into a second index, kept until drop_reloaded().
  virtual void reload(const std::string& base) = 0;
  virtual void drop_reloaded() = 0;
  // Releases the built index.
  virtual void drop() = 0;
};

// velkan through its C functions, from the shared library at lib_path.
std::unique_ptr<Library> make_velkan(const std::string& lib_path, std::size_t dim);
// hnswlib through its own interface, on `threads` plain threads for builds and batches.
std::unique_ptr<Library> make_hnswlib(std::size_t dim, std::size_t threads, std::uint64_t seed);

}  // namespace bench
