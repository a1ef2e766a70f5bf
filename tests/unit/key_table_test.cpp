#include "key_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

struct Record {
  Record(std::string k, const KeyTable<Record>& table)
      : key(std::move(k)), ref(table.prepare(key)) {}
  std::string key;
  KeyRef ref;
};

}  // namespace

TEST(KeyTableTest, SameKeySeesEveryByteAtEveryLength) {
  const KeyTable<Record> table(0);
  for (size_t n = 0; n <= 40; ++n) {
    std::string a(n, 'k');
    EXPECT_TRUE(sameKey(table.prepare(a), table.prepare(std::string(n, 'k'))));
    EXPECT_FALSE(sameKey(table.prepare(a), table.prepare(a + "k")));
    for (size_t i = 0; i < n; ++i) {
      std::string b = a;
      b[i] = '\0';
      EXPECT_FALSE(sameKey(table.prepare(a), table.prepare(b))) << "length " << n << ", byte " << i;
    }
  }
}

TEST(KeyTableTest, FindsWhatWasInsertedAndNothingElse) {
  KeyTable<Record> table(0x5EED);
  EXPECT_EQ(table.find(table.prepare("a")), nullptr);
  std::vector<std::unique_ptr<Record>> records;
  // Keys of every short length, empty and binary ones included, across
  // several growths of the table.
  for (int i = 0; i < 5000; ++i) {
    std::string key = std::to_string(i * 7919);
    if (i % 3 == 0) key += std::string(1, '\0') + "x";
    if (i % 5 == 0) key = key.substr(0, 1).append(20, 'p').append(key);
    records.push_back(std::make_unique<Record>(key, table));
  }
  records.push_back(std::make_unique<Record>("", table));
  for (auto& r : records) {
    ASSERT_EQ(table.find(table.prepare(r->key)), nullptr) << r->key;
    table.insert(r.get());
  }
  for (auto& r : records) EXPECT_EQ(table.find(table.prepare(r->key)), r.get()) << r->key;
  for (const char* absent : {"x", "-1", "0 ", "00"}) {
    EXPECT_EQ(table.find(table.prepare(absent)), nullptr) << absent;
  }
}

TEST(KeyTableTest, KeysWhoseHashesCollideStayApart) {
  // However the hash spreads keys, two that share it are still two keys.
  KeyTable<Record> table(0);
  std::vector<std::unique_ptr<Record>> records;
  for (std::string key :
       {"", "a", "b", "ab", "a longer key than a word", "a longer key than a wore"}) {
    records.push_back(std::make_unique<Record>(key, table));
    records.back()->ref.hash = 42;
    table.insert(records.back().get());
  }
  for (auto& r : records) {
    KeyRef probe = table.prepare(r->key);
    probe.hash = 42;
    EXPECT_EQ(table.find(probe), r.get()) << r->key;
  }
  KeyRef absent = table.prepare("c");
  absent.hash = 42;
  EXPECT_EQ(table.find(absent), nullptr);
}

TEST(KeyTableTest, EveryWordOfALongKeyEntersItsHash) {
  // Keys of 17 to 40 bytes that differ in one word only, the first, the last
  // or one between them: a word left out of the hash would give a thousand
  // keys one hash.
  const KeyTable<Record> table(0x0123456789ABCDEFull);
  for (size_t n : {17u, 24u, 31u, 40u}) {
    for (size_t at = 0; at + 8 <= n; at += 8) {
      std::set<uint64_t> hashes;
      for (uint64_t i = 0; i < 1000; ++i) {
        std::string key(n, '.');
        std::memcpy(key.data() + at, &i, 8);
        hashes.insert(table.prepare(key).hash);
      }
      EXPECT_EQ(hashes.size(), 1000u) << "length " << n << ", word at " << at;
    }
  }
}
