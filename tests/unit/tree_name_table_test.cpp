#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "name_table.h"
#include "test_util.h"

namespace {

// Enough names, some empty and one larger than the first mapping, that both
// mappings grow several times and may move: each name stays as it was added.
TEST(TreeNameTableTest, NamesStayWholeAsTheTableGrows) {
  NameTable table;
  std::vector<std::string> added;
  for (int i = 0; i < 30000; ++i) {
    std::string name = i % 7 == 0 ? "" : "./dir/" + std::to_string(i);
    if (i == 12345) name = std::string(200000, 'n');
    table.add(name);
    added.push_back(name);
  }
  ASSERT_EQ(table.size(), added.size());
  for (size_t i = 0; i < added.size(); ++i) {
    ASSERT_EQ(table[i], added[i]) << "name " << i;
  }
}

// The names are not copied into a forked child, which is what keeps a fork
// cheap however many there are: the child finds no memory there.
TEST(TreeNameTableTest, NamesAreLeftOutOfForks) {
  NameTable table;
  for (int i = 0; i < 30000; ++i) table.add("./dir/" + std::to_string(i));
  const size_t last = table.size() - 1;
  ASSERT_EQ(table[last], "./dir/29999");
  // The child dies reading them (by the signal, or, under a sanitizer,
  // through its report), or answers should they be there.
  constexpr int kRead = 10;
  const int status = runInChild({}, [&] {
    const volatile char first = table[last][0];
    return first == '.' ? kRead : kRead + 1;
  });
  EXPECT_NE(status, kRead);
  EXPECT_NE(status, kRead + 1);
}

}  // namespace
