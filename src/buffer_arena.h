// Memory for the 4,096-byte output buffers of one input, taken from large
// chunks instead of one allocation per buffer. With thousands of keys the
// buffers span tens of MiB touched in random order, one line at a time;
// past the first chunk the chunks ask for huge pages, so that those touches
// stop missing the TLB.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

class BufferArena {
 public:
  static constexpr size_t kBlockSize = 4096;
  // Bytes per chunk: one huge page on x86-64 and most arm64 kernels.
  static constexpr size_t kChunkSize = size_t{2} << 20;

  BufferArena() = default;
  BufferArena(const BufferArena&) = delete;
  BufferArena& operator=(const BufferArena&) = delete;
  // Gives all memory back; no block handed out may be used afterwards.
  ~BufferArena();

  // A block of kBlockSize bytes that lives as long as the arena. Falls back
  // to the ordinary heap where chunks cannot be mapped; like any allocation
  // it throws std::bad_alloc when no memory is left at all.
  char* allocate();

 private:
  bool mapChunk();

  std::vector<char*> chunks_;  // each kChunkSize bytes, aligned to kChunkSize
  std::vector<std::unique_ptr<char[]>> heapBlocks_;
  char* next_ = nullptr;
  char* end_ = nullptr;
};
