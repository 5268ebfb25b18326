/*
 * Checks sort_stable and sort_by_dist against std::sort on keys extended by original position, so
 * that a stable result has exactly one correct order. Lengths from 0 to 4097 and 1, 3 or 50
 * distinct keys give runs of ties of many sizes.
 */
#include "platform/stable_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/index/navgraph/hnsw/point_order.h"

namespace velkan {
namespace {

// Keys with many ties, each tagged with its first place: a stable sort is the sort by
// (key, place).
TEST(StableSort, KeepsTheOrderOfEqualKeysAtEveryLength) {
  std::mt19937 rng(3);
  for (std::size_t n : {0u, 1u, 2u, 15u, 16u, 17u, 33u, 100u, 1000u, 4097u}) {
    for (int keys : {1, 3, 50}) {
      std::vector<std::pair<int, std::size_t>> v(n);
      // The index in the second field makes std::sort on the whole pair break ties by first place,
      // which is what a stable sort on the key alone must give.
      for (std::size_t i = 0; i < n; ++i) v[i] = {int(rng() % keys), i};
      auto want = v;
      std::sort(want.begin(), want.end());
      sort_stable(v.begin(), v.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
      EXPECT_EQ(v, want) << n << " elements, " << keys << " keys";
    }
  }
}

// Neighbour entries by distance, NaN after everything; values that can only be moved well
// (strings) come out whole.
TEST(StableSort, SortsLinksWithNanAndMovesStrings) {
  const float nan = std::nanf("");
  std::vector<Link> links;
  // Every fifth link is NaN and the rest take i % 7, so distances tie often; the key puts NaN
  // after every number and seq breaks ties.
  for (std::uint32_t i = 0; i < 40; ++i) links.push_back({i, i % 5 == 0 ? nan : float(i % 7)});
  auto key = [](const Link& e) {
    return std::pair(std::isnan(e.dist_to_ref) ? 1 : 0,
                     std::isnan(e.dist_to_ref) ? 0.0f : e.dist_to_ref);
  };
  auto want = links;
  std::sort(want.begin(), want.end(), [&](const Link& a, const Link& b) {
    return std::pair(key(a), a.seq) < std::pair(key(b), b.seq);
  });
  sort_by_dist(links.data(), links.data() + links.size());
  // Compared by seq alone, since NaN distances never compare equal.
  for (std::size_t i = 0; i < links.size(); ++i) EXPECT_EQ(links[i].seq, want[i].seq) << i;

  std::vector<std::string> words;
  for (int i = 0; i < 50; ++i)
    words.push_back(std::string(std::size_t(i % 4), 'x') + std::to_string(i));
  auto expected = words;
  std::sort(expected.begin(), expected.end(), [&](const std::string& a, const std::string& b) {
    return a.size() < b.size() ||
           (a.size() == b.size() && std::stoi(a.substr(a.find_first_not_of('x'))) <
                                        std::stoi(b.substr(b.find_first_not_of('x'))));
  });
  sort_stable(words.begin(), words.end(),
              [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  EXPECT_EQ(words, expected);
}

}  // namespace
}  // namespace velkan
