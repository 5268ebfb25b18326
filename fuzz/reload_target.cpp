#include "reload_target.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <string>

#include "core/index/navgraph/api/file_dump.h"
#include "core/index/navgraph/api/hnsw_api.h"
#include "core/index/navgraph/dist/dist_hamming.h"
#include "core/index/navgraph/dist/dist_jaccard.h"
#include "core/index/navgraph/dist/dist_l2.h"
#include "core/index/navgraph/dist/no_dist.h"
#include "core/index/navgraph/hnswio/byte_reader.h"
#include "core/index/navgraph/hnswio/description.h"
#include "core/index/navgraph/hnswio/little_endian.h"
#include "core/index/navgraph/hnswio/load_hnsw.h"
#include "core/index/navgraph/libext/handle.h"
#include "use_reloaded.h"
#include "velkan/velkan.h"

namespace velkan::fuzz {
namespace {

// What the files of the sparse case hold beyond their content: holes, read as zeros. Small,
// so that a count that sends a reload through them costs little.
constexpr std::uint64_t kSparseTail = std::uint64_t{4} << 20;

// A folder of this process for the dumps and files of every run, in memory where the system
// has one, so that a dump's syncs cost nothing; removed when the process ends normally.
class WorkFolder {
 public:
  WorkFolder() {
    std::error_code ec;
    const std::filesystem::path under = std::filesystem::is_directory("/dev/shm", ec)
                                            ? std::filesystem::path("/dev/shm")
                                            : std::filesystem::temp_directory_path();
    path_ = under / ("velkan-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path_);
  }
  ~WorkFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const char* name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

const WorkFolder& work() {
  static const WorkFolder folder;
  return folder;
}

// Aborts, as a fault found, when an accepted index cannot be used as a caller may.
template <class T, class D>
void use_or_abort(Hnsw<T, D>& index) {
  // An accepted graph must be sound enough to be walked: its lists name live points.
  for (const auto& layer : index.point_indexation.points_by_layer) {
    for (const auto& p : layer) {
      for (const auto& list : index.point_indexation.get_neighborhood_id(*p)) {
        for (const Neighbour& n : list) {
          if (n.p_id.layer >= NB_MAX_LAYER) std::abort();
        }
      }
    }
  }
  if (!use_reloaded(index, work() / "again")) std::abort();
}

template <class T, class D>
void reload_as(std::span<const std::byte> graph, std::span<const std::byte> data) {
  MemoryReader g(graph);
  MemoryReader d(data);
  auto header = load_description(g);
  if (!header) return;
  auto index = load_hnsw<T, D>(g, *header, d);
  if (!index) return;
  use_or_abort(**index);
}

void write_sparse(const std::string& name, std::span<const std::byte> bytes) {
  {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  std::filesystem::resize_file(name, bytes.size() + kSparseTail);
}

template <class T, class D>
void use_handle(void* handle) {
  if (handle == nullptr) return;
  auto& api = dynamic_cast<HnswApi<T, D>&>(*static_cast<Handle*>(handle)->index);
  use_or_abort(api.index());
  drop_hnsw_f32(handle);
}

// The same files read through the exported functions from real files whose apparent size
// exceeds their content, so that nothing may be reserved for what the size alone allows.
void reload_sparse(std::span<const std::byte> graph, std::span<const std::byte> data) {
  const std::string base = work() / "sparse";
  write_sparse(base + ".hnsw.graph", graph);
  write_sparse(base + ".hnsw.data", data);
  use_handle<float, DistL2>(load_hnswdump_f32_DistL2(base.size(), base.data()));
  use_handle<NoData, NoDist>(load_hnswdump_NoData_DistNoDist(base.size(), base.data()));
}

std::vector<std::byte> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::byte> out(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) out[i] = static_cast<std::byte>(raw[i]);
  return out;
}

template <class T, class D>
std::vector<std::uint8_t> seed_of(std::size_t n, std::size_t dim, std::uint64_t m) {
  Hnsw<T, D> index(m, n, 16, 16, D{});
  std::mt19937 rng(static_cast<unsigned>(n * 31 + dim));
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<T> v(dim);
    for (auto& x : v) x = static_cast<T>(1 + rng() % 9);
    index.insert(v, 100 + i);
  }
  const auto dir =
      std::filesystem::temp_directory_path() / ("velkan-fuzz-seed-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string base = (dir / "seed").string();
  if (!file_dump(index, base)) std::abort();
  const auto graph = read_all(base + ".hnsw.graph");
  const auto data = read_all(base + ".hnsw.data");
  std::filesystem::remove_all(dir);
  std::vector<std::uint8_t> input(4);
  store_le(reinterpret_cast<std::byte*>(input.data()), static_cast<std::uint32_t>(graph.size()));
  for (std::byte b : graph) input.push_back(static_cast<std::uint8_t>(b));
  for (std::byte b : data) input.push_back(static_cast<std::uint8_t>(b));
  return input;
}

}  // namespace

int reload_one(const std::uint8_t* bytes, std::size_t size) {
  if (size < 4) return 0;
  const auto* raw = reinterpret_cast<const std::byte*>(bytes);
  const std::size_t g = std::min<std::size_t>(load_le<std::uint32_t>(raw), size - 4);
  const std::span<const std::byte> graph(raw + 4, g);
  const std::span<const std::byte> data(raw + 4 + g, size - 4 - g);
  reload_as<float, DistL2>(graph, data);
  reload_as<std::uint8_t, DistJaccard>(graph, data);
  reload_as<std::uint8_t, DistHamming>(graph, data);
  reload_as<NoData, NoDist>(graph, data);
  reload_sparse(graph, data);
  return 0;
}

std::vector<std::vector<std::uint8_t>> make_seeds() {
  return {seed_of<float, DistL2>(1, 3, 16), seed_of<float, DistL2>(40, 4, 4),
          seed_of<std::uint8_t, DistJaccard>(25, 5, 3), seed_of<std::uint8_t, DistL2>(3, 0, 8),
          seed_of<std::uint8_t, DistHamming>(20, 6, 4)};
}

}  // namespace velkan::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  return velkan::fuzz::reload_one(bytes, size);
}
