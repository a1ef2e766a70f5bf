#include "buffer_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kBlock = BufferArena::kBlockSize;
constexpr size_t kPerChunk = BufferArena::kChunkSize / kBlock;

}  // namespace

TEST(BufferArenaTest, BlocksAreWholeAndApartAcrossChunks) {
  BufferArena arena;
  // Three chunks and a bit: every block filled to its last byte with its own
  // pattern, then all checked, so that an overlap or a short block shows.
  std::vector<char*> blocks;
  for (size_t i = 0; i < 3 * kPerChunk + 5; ++i) {
    char* b = arena.allocate();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % kBlock, 0u) << "block " << i;
    std::memset(b, static_cast<int>(i % 251), kBlock);
    blocks.push_back(b);
  }
  for (size_t i = 0; i < blocks.size(); ++i) {
    const std::vector<char> want(kBlock, static_cast<char>(i % 251));
    ASSERT_EQ(std::memcmp(blocks[i], want.data(), kBlock), 0) << "block " << i;
  }
  // The first chunk never asks for huge pages; the three later ones do,
  // unless the kernel has no huge pages to advise.
  EXPECT_TRUE(arena.hugeChunks() == 3 || arena.hugeChunks() == 0) << arena.hugeChunks();
}

TEST(BufferArenaTest, FewBlocksStayInSmallPages) {
  BufferArena arena;
  for (size_t i = 0; i < kPerChunk; ++i) std::memset(arena.allocate(), 'x', kBlock);
  EXPECT_EQ(arena.hugeChunks(), 0u);
}
