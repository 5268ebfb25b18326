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
#include "core/index/navgraph/dist/dist_jaccard.h"
#include "core/index/navgraph/dist/dist_l2.h"
#include "core/index/navgraph/dist/no_dist.h"
#include "core/index/navgraph/hnswio/byte_reader.h"
#include "core/index/navgraph/hnswio/description.h"
#include "core/index/navgraph/hnswio/little_endian.h"
#include "core/index/navgraph/hnswio/load_hnsw.h"

namespace velkan::fuzz {
namespace {

template <class T, class D>
void reload_as(std::span<const std::byte> graph, std::span<const std::byte> data) {
  MemoryReader g(graph);
  MemoryReader d(data);
  auto header = load_description(g);
  if (!header) return;
  auto index = load_hnsw<T, D>(g, *header, d);
  if (!index) return;
  // An accepted graph must be sound enough to be walked: its lists name live points.
  for (const auto& layer : (*index)->point_indexation.points_by_layer) {
    for (const auto& p : layer) {
      for (const auto& list : p->get_neighborhood_id()) {
        for (const Neighbour& n : list) {
          if (n.p_id.layer >= NB_MAX_LAYER) std::abort();
        }
      }
    }
  }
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
  reload_as<NoData, NoDist>(graph, data);
  return 0;
}

std::vector<std::vector<std::uint8_t>> make_seeds() {
  return {seed_of<float, DistL2>(1, 3, 16), seed_of<float, DistL2>(40, 4, 4),
          seed_of<std::uint8_t, DistJaccard>(25, 5, 3), seed_of<std::uint8_t, DistL2>(3, 0, 8)};
}

}  // namespace velkan::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  return velkan::fuzz::reload_one(bytes, size);
}
