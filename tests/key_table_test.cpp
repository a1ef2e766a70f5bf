#include "key_table.h"

#include <gtest/gtest.h>

#include <memory>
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
    EXPECT_TRUE(sameKey(a, std::string(n, 'k')));
    EXPECT_FALSE(sameKey(a, a + "k"));
    for (size_t i = 0; i < n; ++i) {
      std::string b = a;
      b[i] = '\0';
      EXPECT_FALSE(sameKey(a, b)) << "length " << n << ", byte " << i;
      EXPECT_NE(hashKey(a), hashKey(b)) << "length " << n << ", byte " << i;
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
    if (i % 5 == 0) key = key.substr(0, 1) + std::string(20, 'p') + key;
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
