#include "error.h"

#include <gtest/gtest.h>

#include <cerrno>

TEST(ErrorTest, EmptyMeansSuccess) {
  EXPECT_FALSE(Error{});
  EXPECT_TRUE(makeError("x"));
  EXPECT_EQ(makeError("x").message, "x");
}

TEST(ErrorTest, FileErrorsNameOperationPathAndReason) {
  EXPECT_EQ(fileError("open", "in/TR_a.txt", "is a symbolic link").message,
            "open in/TR_a.txt: is a symbolic link");
  EXPECT_EQ(systemError("close", "in/TR_a.txt", EDQUOT).message,
            "close in/TR_a.txt: Disk quota exceeded");
}
