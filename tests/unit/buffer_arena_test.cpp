#include "buffer_arena.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

constexpr size_t kBlock = BufferArena::kBlockSize;
constexpr size_t kPerChunk = BufferArena::kChunkSize / kBlock;

// Limits that leave `bytes` of address space beyond what is mapped.
ChildLimits roomFor(rlim_t bytes) {
  ChildLimits limits;
  limits.addressSpaceRoom = bytes;
  return limits;
}

// Set to make the next allocation through operator new fail.
bool failNextAllocation = false;

// The VmFlags of the mapping that holds `address`, as /proc/self/smaps lists
// them (" rd wr ... hg"), with a space before and after each; empty when no
// mapping holds it.
std::string mappingFlags(const void* address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  bool holds = false;
  for (std::string line; std::getline(smaps, line);) {
    uintptr_t start = 0;
    uintptr_t end = 0;
    char dash = 0;
    std::istringstream header(line);
    if (header >> std::hex >> start >> dash >> end && dash == '-') {
      holds = start <= at && at < end;
    } else if (holds && line.rfind("VmFlags:", 0) == 0) {
      return line.substr(std::strlen("VmFlags:")) + " ";
    }
  }
  return {};
}

}  // namespace

// The test program's own allocation functions, on malloc and free, so that
// a test can make one allocation fail. GCC takes their free for one of
// memory from new.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(size_t size) {
  if (failNextAllocation) {
    failNextAllocation = false;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size > 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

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
}

TEST(BufferArenaTest, ChunksHoldNoMoreAddressSpaceThanTheirSize) {
  // Each chunk is cut out of a mapping twice its size; were the rest not
  // given back, 4,000 blocks (eight chunks, 16 MiB) would need up to 32 MiB.
  if (kUnderAddressSanitizer) GTEST_SKIP() << "no address-space limit under AddressSanitizer";
  const int status = runInChild(roomFor(24 << 20), [] {
    BufferArena arena;
    for (int i = 0; i < 4000; ++i) {
      // A block from the heap would mean a chunk could not be mapped.
      if (reinterpret_cast<uintptr_t>(arena.allocate()) % kBlock != 0) return 1;
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(BufferArenaTest, BlocksComeFromTheHeapWhenNoChunkCanBeMapped) {
  if (kUnderAddressSanitizer) GTEST_SKIP() << "no address-space limit under AddressSanitizer";
  // Room for a few hundred blocks, not for a chunk's double-size mapping.
  const int status = runInChild(roomFor(3 << 20), [] {
    BufferArena arena;
    std::vector<char*> blocks;
    blocks.reserve(100);
    for (int i = 0; i < 100; ++i) {
      blocks.push_back(arena.allocate());
      std::memset(blocks.back(), i, kBlock);
    }
    for (int i = 0; i < 100; ++i) {
      for (size_t j = 0; j < kBlock; ++j) {
        if (blocks[i][j] != static_cast<char>(i)) return 1;
      }
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(BufferArenaTest, AChunkThatCannotBeRecordedIsGivenBack) {
  const long before = mappedPages();
  ASSERT_GT(before, 0);
  {
    BufferArena arena;
    for (size_t i = 0; i < kPerChunk; ++i) (void)arena.allocate();
    // No memory to note a second chunk in: none may be left mapped.
    failNextAllocation = true;
    EXPECT_THROW((void)arena.allocate(), std::bad_alloc);
    failNextAllocation = false;
  }
  // Less than a chunk's worth may stay, for the exception and the heap.
  EXPECT_LT(mappedPages() - before,
            static_cast<long>(BufferArena::kChunkSize / 2) / ::sysconf(_SC_PAGESIZE));
}

// A run with a few keys fills part of the first chunk, and a huge page
// would cost it 2 MiB of memory for nothing: only the chunks after it, which
// a run with thousands of keys touches at random, ask for huge pages.
TEST(BufferArenaTest, OnlyTheChunksAfterTheFirstAskForHugePages) {
  {
    // A kernel without transparent huge pages refuses the advice itself.
    void* probe = ::mmap(nullptr, BufferArena::kChunkSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(probe, MAP_FAILED);
    const bool advised = ::madvise(probe, BufferArena::kChunkSize, MADV_HUGEPAGE) == 0;
    ::munmap(probe, BufferArena::kChunkSize);
    if (!advised) GTEST_SKIP() << "this kernel takes no advice for huge pages";
  }
  BufferArena arena;
  std::vector<const char*> firstBlocks;
  for (size_t i = 0; i < 3 * kPerChunk; ++i) {
    const char* b = arena.allocate();
    if (i % kPerChunk == 0) firstBlocks.push_back(b);
  }
  for (size_t chunk = 0; chunk < firstBlocks.size(); ++chunk) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    const std::string flags = mappingFlags(firstBlocks[chunk]);
    ASSERT_NE(flags, "");
    EXPECT_EQ(flags.find(" hg ") != std::string::npos, chunk > 0) << flags;
  }
}
