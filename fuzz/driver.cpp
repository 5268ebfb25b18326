// A deterministic mutation driver for the reload target, for compilers without libFuzzer
// support for this code: real dumps are mutated by bit flips, byte values chosen to break
// counts and lengths, cuts, insertions, deletions and splices, for a bounded time or number
// of runs. A fault stops the process through the sanitizers, as libFuzzer would report it.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "reload_target.h"

namespace {

using Input = std::vector<std::uint8_t>;

void mutate(Input& in, const std::vector<Input>& seeds, std::mt19937_64& rng) {
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int s = 0; s < steps; ++s) {
    switch (rng() % 8) {
      case 0:  // flip a bit
        if (!in.empty()) in[pick(in.size())] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:  // a random byte
        if (!in.empty()) in[pick(in.size())] = static_cast<std::uint8_t>(rng());
        break;
      case 2: {  // a number that breaks counts, ranks and lengths
        static constexpr std::uint64_t kValues[] = {
            0,          1,     0x7F,       0x80, 0xFF, 0xFFFF, 0x7FFFFFFF, 0x80000000,
            0xFFFFFFFF, ~0ull, ~0ull >> 1, 17,   16,   257,    256};
        const std::uint64_t v = kValues[pick(std::size(kValues))];
        const std::size_t width = std::size_t{1} << (rng() % 4);
        if (in.size() >= width) std::memcpy(in.data() + pick(in.size() - width + 1), &v, width);
        break;
      }
      case 3:  // cut
        in.resize(pick(in.size() + 1));
        break;
      case 4: {  // insert bytes
        const std::size_t at = pick(in.size() + 1);
        in.insert(in.begin() + static_cast<long>(at), 1 + pick(16),
                  static_cast<std::uint8_t>(rng()));
        break;
      }
      case 5: {  // delete bytes
        if (in.empty()) break;
        const std::size_t at = pick(in.size());
        const std::size_t n = std::min(in.size() - at, 1 + pick(16));
        in.erase(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + n));
        break;
      }
      case 6: {  // splice the tail of another seed
        const Input& other = seeds[pick(seeds.size())];
        const std::size_t at = pick(in.size() + 1);
        const std::size_t from = pick(other.size() + 1);
        in.resize(at);
        in.insert(in.end(), other.begin() + static_cast<long>(from), other.end());
        break;
      }
      default: {  // move the split between the two files
        if (in.size() >= 4) {
          const auto g = static_cast<std::uint32_t>(pick(in.size()));
          std::memcpy(in.data(), &g, 4);
        }
        break;
      }
    }
  }
}

Input read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60;
  std::uint64_t runs = 0;  // 0: bounded by time only
  std::uint64_t seed = 1;
  std::string write_seeds;
  std::vector<Input> seeds;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("-max_total_time=")) {
      seconds = std::atof(arg.c_str() + 16);
    } else if (arg.starts_with("-runs=")) {
      runs = std::strtoull(arg.c_str() + 6, nullptr, 10);
    } else if (arg.starts_with("-seed=")) {
      seed = std::strtoull(arg.c_str() + 6, nullptr, 10);
    } else if (arg.starts_with("-write_seeds=")) {
      write_seeds = arg.substr(13);
    } else if (std::filesystem::is_directory(arg)) {
      for (const auto& e : std::filesystem::directory_iterator(arg))
        seeds.push_back(read_file(e.path()));
    } else {
      seeds.push_back(read_file(arg));
    }
  }
  for (auto& s : velkan::fuzz::make_seeds()) seeds.push_back(std::move(s));
  if (!write_seeds.empty()) {
    std::filesystem::create_directories(write_seeds);
    for (std::size_t i = 0; i < seeds.size(); ++i) {
      std::ofstream out(std::filesystem::path(write_seeds) / ("seed-" + std::to_string(i)),
                        std::ios::binary);
      out.write(reinterpret_cast<const char*>(seeds[i].data()),
                static_cast<std::streamsize>(seeds[i].size()));
    }
  }
  // Refused headers print their lines; a run would drown in them.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 2;

  for (const Input& s : seeds) velkan::fuzz::reload_one(s.data(), s.size());
  std::mt19937_64 rng(seed);
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t done = 0;
  for (;; ++done) {
    if (runs != 0 && done >= runs) break;
    if ((done & 255) == 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >=
            seconds) {
      break;
    }
    Input in = seeds[rng() % seeds.size()];
    mutate(in, seeds, rng);
    velkan::fuzz::reload_one(in.data(), in.size());
  }
  std::fprintf(stderr, "reload fuzz: %llu inputs from %zu seeds, no fault\n",
               static_cast<unsigned long long>(done), seeds.size());
  return 0;
}
