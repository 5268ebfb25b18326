// Helpers for dump and reload tests: temporary folders, file bytes, handcrafted bytes,
// indexes with real links, handles, in-memory reloads and graph comparison.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/index/navgraph/api/hnsw_api.h"
#include "core/index/navgraph/dist/dist_dot.h"
#include "core/index/navgraph/dist/dist_l2.h"
#include "core/index/navgraph/dist/no_dist.h"
#include "core/index/navgraph/hnswio/byte_reader.h"
#include "core/index/navgraph/hnswio/description.h"
#include "core/index/navgraph/hnswio/format.h"
#include "core/index/navgraph/hnswio/little_endian.h"
#include "core/index/navgraph/hnswio/load_hnsw.h"
#include "core/index/navgraph/libext/handle.h"
#include "log_capture.h"

namespace velkan::testing {

using Bytes = std::vector<std::byte>;

// A folder in memory where the system has one: there a dump's syncs cost nothing.
inline std::filesystem::path memory_folder() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& under = std::filesystem::temp_directory_path()) {
    std::string pattern = (under / "velkan-dump-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Each record as "LEVEL module|message", the module being the target's last part.
inline std::vector<std::string> records(const LogCapture& capture) {
  std::vector<std::string> out;
  for (const std::string& line : capture.lines()) {
    const std::size_t level_at = line.find(' ') + 1;
    const std::size_t target_at = line.find_first_not_of(' ', line.find(' ', level_at));
    const std::size_t close = line.find("] ", target_at);
    const std::string level = line.substr(level_at, line.find(' ', level_at) - level_at);
    const std::string target = line.substr(target_at, close - target_at);
    std::string msg = line.substr(close + 2);
    if (!msg.empty() && msg.back() == '\n') msg.pop_back();
    for (auto at = msg.find("\n    "); at != std::string::npos; at = msg.find("\n    ", at + 1)) {
      msg.erase(at + 1, 4);
    }
    out.push_back(level + " " + target.substr(target.rfind("::") + 2) + "|" + msg);
  }
  return out;
}

// Little-endian bytes built field by field, for handcrafted files.
struct ByteBuilder {
  Bytes bytes;

  template <DumpNumber U>
  ByteBuilder& put(U value) {
    // Byte by byte: resizing or inserting a range here draws false overflow warnings from
    // g++ 12 at -O2 and -O3.
    std::array<std::byte, sizeof(U)> le;
    store_le(le.data(), value);
    for (std::byte b : le) bytes.push_back(b);
    return *this;
  }
  ByteBuilder& text(std::string_view t) {
    put<std::uint64_t>(t.size());
    for (char c : t) bytes.push_back(static_cast<std::byte>(c));
    return *this;
  }
};

inline Bytes header_bytes(const Description& d, std::uint32_t magic = MAGICDESCR) {
  ByteBuilder b;
  b.put(magic).put(d.dumpmode).put(d.max_nb_connection).put(d.nb_layer);
  b.put(d.ef).put(d.nb_point).put(d.dimension).text(d.dist_name).text(d.t_name);
  return b.bytes;
}

// Length of the header at the start of a graph file.
inline std::size_t header_length(const Bytes& graph) {
  MemoryReader in(graph);
  EXPECT_TRUE(load_description(in).has_value());
  return graph.size() - static_cast<std::size_t>(in.remaining());
}

// The graph file with its header changed by edit; the rest of the file is kept.
template <class Edit>
Bytes edit_header(const Bytes& graph, Edit edit) {
  MemoryReader in(graph);
  auto d = load_description(in);
  EXPECT_TRUE(d.has_value());
  const std::size_t rest = graph.size() - static_cast<std::size_t>(in.remaining());
  edit(*d);
  Bytes out = header_bytes(*d);
  out.insert(out.end(), graph.begin() + static_cast<std::ptrdiff_t>(rest), graph.end());
  return out;
}

inline Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Bytes out(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) out[i] = static_cast<std::byte>(raw[i]);
  return out;
}

inline void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline Bytes bytes_of(std::string_view text) {
  Bytes out;
  for (char c : text) out.push_back(static_cast<std::byte>(c));
  return out;
}

// Vectors whose values suit every distance: positive, and summing to 1 for f32 so that the
// divergences accept them.
template <class T>
std::vector<T> sample_vector(std::mt19937& rng, std::size_t dim) {
  std::vector<T> v(dim);
  if constexpr (std::is_same_v<T, float>) {
    std::uniform_real_distribution<float> u(0.05f, 1.0f);
    float sum = 0.0f;
    for (auto& x : v) sum += (x = u(rng));
    for (auto& x : v) x /= sum;
  } else {
    std::uniform_int_distribution<int> u(1, 9);
    for (auto& x : v) x = static_cast<T>(u(rng));
  }
  return v;
}

// Unit vectors, for the dot distance.
inline std::vector<float> unit_vector(std::mt19937& rng, std::size_t dim) {
  std::uniform_real_distribution<float> u(0.05f, 1.0f);
  std::vector<float> v(dim);
  float norm = 0.0f;
  for (auto& x : v) {
    x = u(rng);
    norm += x * x;
  }
  norm = std::sqrt(norm);
  for (auto& x : v) x /= norm;
  return v;
}

template <class T, class D>
std::vector<T> vector_for(std::mt19937& rng, std::size_t dim) {
  if constexpr (std::is_same_v<D, DistDot>) {
    return unit_vector(rng, dim);
  } else {
    return sample_vector<T>(rng, dim);
  }
}

// An index with real links: n vectors inserted under the ids 1000, 1001, ...
template <class T, class D>
std::unique_ptr<Hnsw<T, D>> build_index(std::size_t n, std::size_t dim, std::uint64_t m = 8,
                                        unsigned seed = 1, std::uint64_t nb_layer = 16) {
  auto index = std::make_unique<Hnsw<T, D>>(m, n, nb_layer, 32, D{});
  std::mt19937 rng(seed);
  for (std::size_t i = 0; i < n; ++i) index->insert(vector_for<T, D>(rng, dim), 1000 + i);
  return index;
}

template <class T, class D>
Handle* make_handle(std::unique_ptr<Hnsw<T, D>> index) {
  return new Handle{std::make_unique<HnswApi<T, D>>(std::move(index))};
}

template <class T, class D>
Hnsw<T, D>& index_of(void* handle) {
  return dynamic_cast<HnswApi<T, D>&>(*static_cast<Handle*>(handle)->index).index();
}

inline void release(void* handle) { delete static_cast<Handle*>(handle); }

struct DumpFiles {
  Bytes graph;
  Bytes data;
};

inline void write_dump(const std::string& base, const DumpFiles& files) {
  write_file(base + ".hnsw.graph", files.graph);
  write_file(base + ".hnsw.data", files.data);
}

// Dumps under dir/name and returns both files' bytes.
template <class T, class D>
DumpFiles dump_bytes(Hnsw<T, D>& index, const TempDir& dir, const std::string& name = "idx") {
  const std::string base = dir / name;
  EXPECT_EQ(file_dump(index, base), 1);
  return {read_file(base + ".hnsw.graph"), read_file(base + ".hnsw.data")};
}

// The reload body over bytes in memory: header, data header, distance, graph.
template <class T, class D>
IoResult<std::unique_ptr<Hnsw<T, D>>> reload_bytes(const DumpFiles& files) {
  MemoryReader graph(files.graph);
  MemoryReader data(files.data);
  auto d = load_description(graph);
  if (!d) return std::unexpected(d.error());
  return load_hnsw<T, D>(graph, *d, data);
}

// Same layers, points (ids, and vectors unless without_vectors), lists and entry point.
template <class T, class D, class U, class E>
void expect_same_graph(const Hnsw<T, D>& a, const Hnsw<U, E>& b, bool without_vectors = false) {
  const auto& pa = a.point_indexation;
  const auto& pb = b.point_indexation;
  ASSERT_EQ(pa.points_by_layer.size(), pb.points_by_layer.size());
  EXPECT_EQ(pa.get_nb_point(), pb.get_nb_point());
  for (std::size_t l = 0; l < pa.points_by_layer.size(); ++l) {
    ASSERT_EQ(pa.points_by_layer[l].size(), pb.points_by_layer[l].size()) << "layer " << l;
    for (std::size_t r = 0; r < pa.points_by_layer[l].size(); ++r) {
      const auto& x = *pa.points_by_layer[l][r];
      const auto& y = *pb.points_by_layer[l][r];
      EXPECT_EQ(x.origin_id, y.origin_id);
      EXPECT_EQ(x.p_id, y.p_id);
      if (without_vectors) {
        EXPECT_EQ(y.size(), 0u);
      } else if constexpr (std::is_same_v<T, U> && !std::is_same_v<T, NoData>) {
        EXPECT_TRUE(std::ranges::equal(x.values(), y.values()));
      }
      EXPECT_EQ(pa.get_neighborhood_id(x), pb.get_neighborhood_id(y));
    }
  }
  ASSERT_NE(pa.entry_point(), nullptr);
  ASSERT_NE(pb.entry_point(), nullptr);
  EXPECT_EQ(pa.entry_point()->p_id, pb.entry_point()->p_id);
}

}  // namespace velkan::testing
