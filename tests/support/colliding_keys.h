// Keys that share their whole hash in keysplit's key table under a known
// seed, made as someone who knew the seed could make them: the splitter's
// test fixes its seed and sends such keys through it, and the benchmark's
// generator writes them for seed 0, the hash as it was before each input
// got a seed of its own. Header-only and free of the test framework, so
// that the benchmark compiles it alone.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "key_table.h"

// `count` keys of 24 bytes with one and the same hash under `seed`. For a
// key of the little-endian words A, B and C the hash is
//   mix(mix(mix(k0 ^ L ^ A, k1) ^ B, k1) ^ C, k1 ^ L),
// with k0 and L (24 times the length factor) made from the seed: a B that
// brings the second step's input to one fixed state leaves the same hash
// for every A and a fixed C. Each key is "K" and seven characters of
// [0-9A-Z] of its own (A), its B, then "COLLIDES" (C). B is raw bytes; keys
// whose B holds a byte that would end the key or be refused in an output
// name (";", "/", NUL, CR, LF) are passed over.
inline std::vector<std::string> collidingKeys(size_t count, uint64_t seed) {
  using namespace key_table_detail;
  constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  constexpr uint64_t kState = 0x5A5A5A5A5A5A5A5Aull;
  const uint64_t start = k0ForSeed(seed) ^ (24 * lengthFactorForSeed(seed));
  std::vector<std::string> keys;
  keys.reserve(count);
  char key[24];
  const std::string_view tail = "COLLIDES";
  std::copy(tail.begin(), tail.end(), key + 16);
  for (uint64_t i = 0; keys.size() < count; ++i) {
    key[0] = 'K';
    uint64_t rest = i;
    for (int at = 7; at >= 1; --at, rest /= 36) key[at] = kDigits[rest % 36];
    uint64_t a;
    std::memcpy(&a, key, 8);
    const uint64_t b = mix(start ^ a, kK1) ^ kState;
    std::memcpy(key + 8, &b, 8);
    const std::string_view bBytes(key + 8, 8);
    if (bBytes.find_first_of(std::string_view(";/\r\n\0", 5)) == std::string_view::npos) {
      keys.emplace_back(key, sizeof key);
    }
  }
  return keys;
}

// Whether every key of `keys` has the hash of the first under `seed`: false
// once the key hash has changed and collidingKeys() no longer crafts keys
// that collide.
inline bool shareOneHash(const std::vector<std::string>& keys, uint64_t seed) {
  struct Record {
    KeyRef ref;
  };
  const KeyTable<Record> table(seed);
  for (const std::string& k : keys) {
    if (table.prepare(k).hash != table.prepare(keys.front()).hash) return false;
  }
  return true;
}
