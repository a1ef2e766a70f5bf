// Writes a deterministic record file for the benchmark.
//
//   gen OUT BYTES KEYS [SEED]
//
// Lines are about 100 bytes of ";"-separated fields ending in a line feed.
// The first field is one of KEYS keys ("K00000", "K00001", ...), picked
// uniformly at random for every line, so consecutive lines rarely share a
// key. The other fields are non-empty runs of [A-Z0-9]: no blanks, no empty
// fields, no carriage returns, so awk's and Miller's field splitting agree
// with keysplit's first field and every tool does the same work. Output
// stops at the first line end at or past BYTES. The same arguments always
// give the same bytes (own PRNG, no library distributions).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: %s OUT BYTES KEYS [SEED]\n", argv[0]);
    return 2;
  }
  const char* outPath = argv[1];
  const uint64_t bytes = std::strtoull(argv[2], nullptr, 10);
  const uint32_t keys = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
  const uint64_t seed = argc == 5 ? std::strtoull(argv[4], nullptr, 10) : 20240601;
  if (keys == 0 || keys > 10000000) {
    std::fprintf(stderr, "gen: KEYS must be in 1..10000000\n");
    return 2;
  }
  std::FILE* out = std::fopen(outPath, "wb");
  if (!out) {
    std::perror(outPath);
    return 1;
  }

  SplitMix64 rng{seed};
  std::string chunk;
  constexpr size_t kChunk = 1 << 20;
  chunk.reserve(kChunk + 256);
  uint64_t written = 0;
  char key[16];
  while (written < bytes) {
    const int keyLen = std::snprintf(key, sizeof key, "K%05u", rng.below(keys));
    const size_t lineStart = chunk.size();
    chunk.append(key, static_cast<size_t>(keyLen));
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
      if (std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size()) {
        std::perror(outPath);
        return 1;
      }
      chunk.clear();
    }
  }
  if (std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size() || std::fclose(out) != 0) {
    std::perror(outPath);
    return 1;
  }
  return 0;
}
