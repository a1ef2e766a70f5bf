#include "key_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

struct Record {
  explicit Record(std::string k) : key(std::move(k)), ref(makeKeyRef(key)) {}
  std::string key;
  KeyRef ref;
};

}  // namespace

TEST(KeyTableTest, SameKeySeesEveryByteAtEveryLength) {
  for (size_t n = 0; n <= 40; ++n) {
    std::string a(n, 'k');
    EXPECT_TRUE(sameKey(makeKeyRef(a), makeKeyRef(std::string(n, 'k'))));
    EXPECT_FALSE(sameKey(makeKeyRef(a), makeKeyRef(a + "k")));
    for (size_t i = 0; i < n; ++i) {
      std::string b = a;
      b[i] = '\0';
      EXPECT_FALSE(sameKey(makeKeyRef(a), makeKeyRef(b))) << "length " << n << ", byte " << i;
    }
  }
}

TEST(KeyTableTest, FindsWhatWasInsertedAndNothingElse) {
  KeyTable<Record> table;
  EXPECT_EQ(table.find(makeKeyRef("a")), nullptr);
  std::vector<std::unique_ptr<Record>> records;
  // Keys of every short length, empty and binary ones included, across
  // several growths of the table.
  for (int i = 0; i < 5000; ++i) {
    std::string key = std::to_string(i * 7919);
    if (i % 3 == 0) key += std::string(1, '\0') + "x";
    if (i % 5 == 0) key = key.substr(0, 1).append(20, 'p').append(key);
    records.push_back(std::make_unique<Record>(key));
  }
  records.push_back(std::make_unique<Record>(""));
  for (auto& r : records) {
    ASSERT_EQ(table.find(makeKeyRef(r->key)), nullptr) << r->key;
    table.insert(r.get());
  }
  for (auto& r : records) EXPECT_EQ(table.find(makeKeyRef(r->key)), r.get()) << r->key;
  for (const char* absent : {"x", "-1", "0 ", "00"}) {
    EXPECT_EQ(table.find(makeKeyRef(absent)), nullptr) << absent;
  }
}

TEST(KeyTableTest, KeysWhoseHashesCollideStayApart) {
  // However the hash spreads keys, two that share it are still two keys.
  KeyTable<Record> table;
  std::vector<std::unique_ptr<Record>> records;
  for (std::string key :
       {"", "a", "b", "ab", "a longer key than a word", "a longer key than a wore"}) {
    records.push_back(std::make_unique<Record>(key));
    records.back()->ref.hash = 42;
    table.insert(records.back().get());
  }
  for (auto& r : records) {
    KeyRef probe = makeKeyRef(r->key);
    probe.hash = 42;
    EXPECT_EQ(table.find(probe), r.get()) << r->key;
  }
  KeyRef absent = makeKeyRef("c");
  absent.hash = 42;
  EXPECT_EQ(table.find(absent), nullptr);
}

TEST(KeyTableTest, SeedSpreadsKeysCraftedToCollideUnseeded) {
  // Keys whose unseeded hashes all end in the same twelve bits, the index
  // into a table of 4,096 slots: short keys and keys longer than a word.
  seedKeyHash(0);
  std::vector<std::string> crafted;
  for (uint64_t i = 0; crafted.size() < 48; ++i) {
    std::string key = (crafted.size() % 2 ? "a longer key " : "c") + std::to_string(i);
    if ((makeKeyRef(key).hash & 0xFFF) == 0) crafted.push_back(std::move(key));
  }
  for (uint64_t seed : {1ull, 0x9E3779B97F4A7C15ull, 0xFFFFFFFFFFFFFFFFull}) {
    seedKeyHash(seed);
    std::set<uint64_t> slots;
    for (const std::string& key : crafted) slots.insert(makeKeyRef(key).hash & 0xFFF);
    // 48 keys in 4,096 slots at random share hardly any.
    EXPECT_GE(slots.size(), 44u) << "seed " << seed;

    KeyTable<Record> table;
    std::vector<std::unique_ptr<Record>> records;
    for (const std::string& key : crafted) {
      records.push_back(std::make_unique<Record>(key));
      table.insert(records.back().get());
    }
    for (auto& r : records) EXPECT_EQ(table.find(makeKeyRef(r->key)), r.get()) << r->key;
  }
  seedKeyHash(0);
}

TEST(KeyTableTest, SeedSeparatesKeysOfDifferentLengthsThatCollideUnseeded) {
  // An eight-byte key whose word cancels what the length adds for a
  // seven-byte key. Were the length not tied to the seed, the two would
  // collide under every seed.
  const std::string seven = "seven!!";
  const uint64_t w7 = key_table_detail::shortWord(seven.data(), seven.size());
  const uint64_t target = (w7 ^ (w7 >> 7)) ^ 7 ^ 8;
  uint64_t w8 = target;  // w8 ^ (w8 >> 7) == target, solved from the top bits down
  for (int i = 0; i < 10; ++i) w8 = target ^ (w8 >> 7);
  std::string eight(8, '\0');
  std::memcpy(eight.data(), &w8, 8);
  seedKeyHash(0);
  ASSERT_EQ(makeKeyRef(seven).hash, makeKeyRef(eight).hash);
  for (uint64_t seed : {2ull, 0x9E3779B97F4A7C15ull}) {
    seedKeyHash(seed);
    EXPECT_NE(makeKeyRef(seven).hash, makeKeyRef(eight).hash) << "seed " << seed;
  }
  seedKeyHash(0);
}
