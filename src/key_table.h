// A flat hash table from key bytes to caller-owned records, looked up with a
// string_view so that no string is built per line.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

// A key prepared once per line: its bytes, its hash and a word that, for a
// key of up to eight bytes, tells it apart from every other key of its
// length (for longer keys it holds the first eight bytes).
struct KeyRef {
  std::string_view bytes;
  uint64_t word;
  uint64_t hash;
};

namespace key_table_detail {

// The hash's constants: the first word of its state when the seed is 0,
// and the word the steps after the first mix in.
inline constexpr uint64_t kUnseededK0 = 0xA0761D6478BD642Full;
inline constexpr uint64_t kK1 = 0xE7037ED1A0B428DBull;

// What `seed` makes of the state's first word, and the factor a key's
// length enters the hash by.
inline constexpr uint64_t k0ForSeed(uint64_t seed) { return kUnseededK0 ^ seed; }
inline constexpr uint64_t lengthFactorForSeed(uint64_t seed) { return seed | 1; }

inline uint64_t load64(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

inline uint32_t load32(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// Multiply and fold the high half down, so that the low bits the table
// indexes with depend on every input bit.
inline uint64_t mix(uint64_t a, uint64_t b) {
  uint64_t x = (a ^ b) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 32;
  x *= 0xD6E8FEB86659FD93ull;
  return x ^ (x >> 32);
}

// The first and last bytes of a key of 1 to 7 bytes, overlapping, so that
// short keys cost no loop.
inline uint64_t shortWord(const char* p, size_t n) {
  if (n >= 4) return (uint64_t{load32(p)} << 32) | load32(p + n - 4);
  if (n > 0) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (uint64_t{u[0]} << 16) | (uint64_t{u[n >> 1]} << 8) | u[n - 1];
  }
  return 0;
}

// Prepares `key`, whole words at a time with no per-byte loop. `k0` and
// `lengthFactor` carry the seed.
inline KeyRef prepare(std::string_view key, uint64_t k0, uint64_t lengthFactor) {
  // Each step is a bijection of the state and the next word, so two keys
  // collide only through states that depend on the seed. The length enters
  // as a multiple of the seed, so that keys of different lengths cannot be
  // lined up to cancel it either.
  const char* p = key.data();
  const size_t n = key.size();
  const uint64_t length = n * lengthFactor;
  if (n <= 8) {
    const uint64_t w = n == 8 ? load64(p) : shortWord(p, n);
    return {key, w, mix(k0 ^ length ^ w, kK1 ^ (w >> 7))};
  }
  uint64_t h = k0 ^ length;
  size_t i = 0;
  for (; i + 8 < n; i += 8) h = mix(h ^ load64(p + i), kK1);
  return {key, load64(p), mix(h ^ load64(p + n - 8), kK1 ^ length)};
}

}  // namespace key_table_detail

// True when the two prepared keys hold the same bytes; a key of up to eight
// bytes is compared without reading its bytes again.
inline bool sameKey(const KeyRef& a, const KeyRef& b) {
  const size_t n = a.bytes.size();
  if (a.hash != b.hash || a.word != b.word || n != b.bytes.size()) return false;
  return n <= 8 || std::memcmp(a.bytes.data() + 8, b.bytes.data() + 8, n - 8) == 0;
}

// Open addressing with linear probing. Records are not owned; `T` has a
// KeyRef member `ref`, made by this table's prepare(), whose bytes stay put
// while the record is stored.
template <typename T>
class KeyTable {
 public:
  // Hashes keys with `seed`. With a seed drawn from the system's random
  // source for each input, nobody can craft keys that all fall into one
  // place of the table and turn each lookup into a walk over them.
  explicit KeyTable(uint64_t seed)
      : k0_(key_table_detail::k0ForSeed(seed)),
        lengthFactor_(key_table_detail::lengthFactorForSeed(seed)) {}

  // `key` prepared for this table's lookups; the result points into `key`.
  KeyRef prepare(std::string_view key) const {
    return key_table_detail::prepare(key, k0_, lengthFactor_);
  }

  // The record stored under `key`, or nullptr.
  T* find(const KeyRef& key) const {
    if (slots_.empty()) return nullptr;
    for (size_t i = key.hash & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.record) return nullptr;
      if (s.hash == key.hash && sameKey(s.record->ref, key)) return s.record;
    }
  }

  // Starts bringing in the slot where a lookup of `key` begins, so that a
  // caller with several keys in hand waits for their misses at once.
  void prefetchSlot(const KeyRef& key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[key.hash & mask_]);
  }

  // The first record stored under the hash of `key`, found without reading
  // any record: what find(key) returns, unless `key` is not stored or shares
  // its whole hash with another key.
  T* firstWithHash(const KeyRef& key) const {
    if (slots_.empty()) return nullptr;
    for (size_t i = key.hash & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.record || s.hash == key.hash) return s.record;
    }
  }

  // How many records are stored.
  size_t size() const { return count_; }

  // Stores `record` under its key, which must not be stored yet.
  void insert(T* record) {
    // Keep the table at most half full so that probes stay short.
    if (2 * (count_ + 1) > slots_.size()) grow();
    place(record, record->ref.hash);
    ++count_;
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    T* record = nullptr;
  };

  void place(T* record, uint64_t hash) {
    size_t i = hash & mask_;
    while (slots_[i].record) i = (i + 1) & mask_;
    slots_[i] = {hash, record};
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.record) place(s.record, s.hash);
    }
  }

  // What the seed puts into every hash, kept ready so that a line pays two
  // loads for it.
  uint64_t k0_;
  uint64_t lengthFactor_;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t count_ = 0;
};
