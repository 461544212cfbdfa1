// The copy engine's key maps, on the orders real stores give them keys in.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "merge/engine/KeyIndex.h"
#include "merge/engine/PkMap.h"

using corvane::KeyIndex;
using corvane::PkMap;

TEST(EngineKeyMaps, PkMapKeepsEveryKeyWhateverTheOrder) {
  // Keys arrive in the order of a random-looking index (stanza ids), with a
  // few far-off ones that stay in the hash part.
  std::vector<int64_t> keys;
  for (int64_t k = 1; k <= 300000; ++k) keys.push_back(k);
  keys.push_back(int64_t{1} << 40);
  keys.push_back(9000000000);
  std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
  PkMap map;
  for (int64_t k : keys) map.Set(k, k * 3);
  size_t wrong = 0;
  for (int64_t k : keys) wrong += map.Get(k) != k * 3;
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(map.Get(0), 0);
  EXPECT_EQ(map.Get(-5), 0);
  EXPECT_EQ(map.Get(300001), 0);
  map.Set(-5, 1);  // not a Core Data key, but kept all the same
  EXPECT_EQ(map.Get(-5), 1);
}

TEST(EngineKeyMaps, KeyIndexFindsWhatWasFiledAndOnlyThat) {
  KeyIndex index;
  bool inserted = false;
  for (int i = 0; i < 100000; ++i) {
    index.Emplace("3A" + std::to_string(i * 7919), i, &inserted);
    ASSERT_TRUE(inserted);
  }
  EXPECT_EQ(*index.Emplace("3A0", 99, &inserted), 0);  // the first value stays
  EXPECT_FALSE(inserted);
  EXPECT_EQ(*index.Find("3A" + std::to_string(500 * 7919)), 500);
  EXPECT_EQ(index.Find("3A1"), nullptr);
  // Keys are bytes: a zero byte and a prefix are keys of their own.
  index.Emplace(std::string("a\0b", 3), 1, &inserted);
  index.Emplace("a", 2, &inserted);
  EXPECT_EQ(*index.Find(std::string("a\0b", 3)), 1);
  EXPECT_EQ(*index.Find("a"), 2);
  EXPECT_EQ(index.Find(std::string("a\0", 2)), nullptr);
  EXPECT_EQ(index.size(), 100002u);
  index.Clear();
  EXPECT_EQ(index.Find("a"), nullptr);
}
