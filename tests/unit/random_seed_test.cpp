#include "random_seed.h"

#include <gtest/gtest.h>

#include <set>

TEST(RandomSeedTest, EveryCallDrawsAFreshSeed) {
  // Keys crafted against one run's seed must not stay crafted in the next.
  std::set<uint64_t> seeds;
  for (int i = 0; i < 8; ++i) seeds.insert(randomSeed());
  EXPECT_EQ(seeds.size(), 8u);
}
