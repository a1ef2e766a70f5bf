// A flat hash table from key bytes to caller-owned records, looked up with a
// string_view so that no string is built per line.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace key_table_detail {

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

}  // namespace key_table_detail

// A fast hash of `key`: whole words, no per-byte loop.
inline uint64_t hashKey(std::string_view key) {
  using namespace key_table_detail;
  constexpr uint64_t k0 = 0xA0761D6478BD642Full, k1 = 0xE7037ED1A0B428DBull;
  const char* p = key.data();
  const size_t n = key.size();
  uint64_t h = k0 ^ n;
  if (n <= 8) {
    const uint64_t w = n == 8 ? load64(p) : shortWord(p, n);
    return mix(h ^ w, k1 ^ (w >> 7));
  }
  size_t i = 0;
  for (; i + 8 < n; i += 8) h = mix(h ^ load64(p + i), k1);
  return mix(h ^ load64(p + n - 8), k1 ^ n);
}

// True when the two byte strings are equal; short keys cost no call.
inline bool sameKey(std::string_view a, std::string_view b) {
  using namespace key_table_detail;
  const size_t n = a.size();
  if (n != b.size()) return false;
  if (n > 16) return std::memcmp(a.data(), b.data(), n) == 0;
  if (n >= 8) {
    return load64(a.data()) == load64(b.data()) &&
           load64(a.data() + n - 8) == load64(b.data() + n - 8);
  }
  return shortWord(a.data(), n) == shortWord(b.data(), n);
}

// Open addressing with linear probing. Records are not owned; `T` has a
// `key` member convertible to std::string_view that stays put while stored.
template <typename T>
class KeyTable {
 public:
  // The record stored under `key`, or nullptr; `hash` is hashKey(key).
  T* find(std::string_view key, uint64_t hash) const {
    if (slots_.empty()) return nullptr;
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.record) return nullptr;
      if (s.hash == hash && sameKey(s.record->key, key)) return s.record;
    }
  }

  // Stores `record` under its key, which must not be stored yet.
  void insert(T* record, uint64_t hash) {
    // Keep the table at most half full so that probes stay short.
    if (2 * (count_ + 1) > slots_.size()) grow();
    place(record, hash);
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

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t count_ = 0;
};
