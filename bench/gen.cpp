// Writes deterministic inputs for the benchmark.
//
//   gen OUT BYTES KEYS [SEED]            a record file of ordinary keys
//   gen --crafted OUT BYTES KEYS [SEED]  the same with keys crafted to collide
//   gen --env OUT VARIABLES [SEED]       a .env file of VARIABLES definitions
//
// Record files: lines are about 100 bytes of ";"-separated fields ending in
// a line feed. The first field is one of KEYS keys, picked uniformly at
// random for every line, so consecutive lines rarely share a key. Ordinary
// keys are "K00000", "K00001", ...; crafted keys are 24 bytes that all have
// the same value of keysplit's key hash with its seed left at 0 (the hash
// it used before each input got a random seed), so that they would all fall
// into one slot of its table without the seed (tests/support/colliding_keys.h makes
// them, and the splitter's test fixes a seed and sends such keys through
// it). The other fields are
// non-empty runs of [A-Z0-9]: no blanks, no empty fields, no carriage
// returns, so awk's and Miller's field splitting agree with keysplit's first
// field and every tool does the same work. Output stops at the first line
// end at or past BYTES.
//
// .env files: about 33 bytes per definition, mostly KEY=value lines, with
// some "export", double-quoted values, trailing comments, references to an
// earlier variable and comment lines among them, then TXT_DIR=in.
//
// The same arguments always give the same bytes (own PRNG, no library
// distributions).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/support/colliding_keys.h"

namespace {

struct SplitMix64 {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform enough in [0, n) for n far below 2^32.
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(((next() >> 32) * n) >> 32); }
};

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// `count` keys of 24 bytes with one and the same value of keysplit's key
// hash at seed 0, checked against the hash itself (src/key_table.h), so that
// a change there stops the generator instead of leaving keys that no longer
// collide.
std::vector<std::string> craftedKeys(uint32_t count) {
  std::vector<std::string> keys = collidingKeys(count, 0);
  if (!shareOneHash(keys, 0)) {
    std::fprintf(stderr, "gen: the crafted keys no longer share keysplit's key hash at seed 0\n");
    std::exit(2);
  }
  return keys;
}

std::vector<std::string> ordinaryKeys(uint32_t count) {
  std::vector<std::string> keys;
  keys.reserve(count);
  char key[16];
  for (uint32_t i = 0; i < count; ++i) {
    const int n = std::snprintf(key, sizeof key, "K%05u", i);
    keys.emplace_back(key, static_cast<size_t>(n));
  }
  return keys;
}

bool writeAll(std::FILE* out, const std::string& chunk) {
  return std::fwrite(chunk.data(), 1, chunk.size(), out) == chunk.size();
}

int writeRecords(std::FILE* out, uint64_t bytes, const std::vector<std::string>& keys,
                 uint64_t seed) {
  SplitMix64 rng{seed};
  std::string chunk;
  constexpr size_t kChunk = 1 << 20;
  chunk.reserve(kChunk + 256);
  uint64_t written = 0;
  const auto count = static_cast<uint32_t>(keys.size());
  while (written < bytes) {
    const size_t lineStart = chunk.size();
    chunk += keys[rng.below(count)];
    // Line length before the line feed: 60..139, about 100 on average.
    const size_t target = 60 + rng.below(80);
    while (chunk.size() - lineStart < target) {
      chunk.push_back(';');
      const uint32_t fieldLen = 2 + rng.below(11);
      for (uint32_t i = 0; i < fieldLen; ++i) chunk.push_back(kAlphabet[rng.below(36)]);
    }
    chunk.push_back('\n');
    written += chunk.size() - lineStart;
    if (chunk.size() >= kChunk) {
      if (!writeAll(out, chunk)) return 1;
      chunk.clear();
    }
  }
  return writeAll(out, chunk) ? 0 : 1;
}

int writeEnv(std::FILE* out, uint32_t variables, uint64_t seed) {
  SplitMix64 rng{seed};
  std::string chunk;
  char name[32];
  for (uint32_t i = 0; i < variables; ++i) {
    std::snprintf(name, sizeof name, "BENCH_V%07u", i);
    const uint32_t kind = rng.below(20);
    std::string value;
    for (uint32_t k = 4 + rng.below(20); k > 0; --k) value.push_back(kAlphabet[rng.below(36)]);
    if (kind == 0) {
      chunk += "# settings of group " + std::to_string(i) + "\n";
    }
    if (kind == 1) chunk += "export ";
    chunk += name;
    if (kind == 2) {
      chunk += "=\"" + value + " \\\"x\\\"\"\n";
    } else if (kind == 3) {
      chunk += "=" + value + "   # note\n";
    } else if (kind == 4 && i > 0) {
      std::snprintf(name, sizeof name, "BENCH_V%07u", i - 1);
      chunk += std::string("=${") + name + "}/" + value + "\n";
    } else {
      chunk += "=" + value + "\n";
    }
    if (chunk.size() >= (1 << 20)) {
      if (!writeAll(out, chunk)) return 1;
      chunk.clear();
    }
  }
  chunk += "TXT_DIR=in\n";
  return writeAll(out, chunk) ? 0 : 1;
}

int usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s [--crafted] OUT BYTES KEYS [SEED]\n"
               "       %s --env OUT VARIABLES [SEED]\n",
               argv0, argv0);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode;
  int first = 1;
  if (argc > 1 && argv[1][0] == '-') {
    mode = argv[1];
    first = 2;
  }
  const int args = argc - first;
  if (mode == "--env" ? (args < 2 || args > 3)
                      : ((mode != "" && mode != "--crafted") || args < 3 || args > 4)) {
    return usage(argv[0]);
  }
  const char* outPath = argv[first];
  std::FILE* out = std::fopen(outPath, "wb");
  if (!out) {
    std::perror(outPath);
    return 1;
  }
  int status;
  if (mode == "--env") {
    const auto variables = static_cast<uint32_t>(std::strtoul(argv[first + 1], nullptr, 10));
    const uint64_t seed = args == 3 ? std::strtoull(argv[first + 2], nullptr, 10) : 20240601;
    status = writeEnv(out, variables, seed);
  } else {
    const uint64_t bytes = std::strtoull(argv[first + 1], nullptr, 10);
    const auto keys = static_cast<uint32_t>(std::strtoul(argv[first + 2], nullptr, 10));
    const uint64_t seed = args == 4 ? std::strtoull(argv[first + 3], nullptr, 10) : 20240601;
    if (keys == 0 || keys > 10000000) {
      std::fprintf(stderr, "gen: KEYS must be in 1..10000000\n");
      std::fclose(out);
      return 2;
    }
    status = writeRecords(out, bytes, mode == "--crafted" ? craftedKeys(keys) : ordinaryKeys(keys),
                          seed);
  }
  if (std::fclose(out) != 0) status = 1;
  if (status != 0) std::perror(outPath);
  return status;
}
