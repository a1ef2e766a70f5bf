#include "buffer_arena.h"

#include <sys/mman.h>

#include <cstdint>

BufferArena::~BufferArena() {
  for (char* c : chunks_) ::munmap(c, kChunkSize);
}

char* BufferArena::allocate() {
  if (next_ == end_ && !mapChunk()) {
    heapBlocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockSize));
    return heapBlocks_.back().get();
  }
  char* block = next_;
  next_ += kBlockSize;
  return block;
}

bool BufferArena::mapChunk() {
  // Room to record the chunk comes first: running out of memory after the
  // mapping would leave it mapped with nothing to give it back.
  chunks_.reserve(chunks_.size() + 1);
  // A huge page needs an aligned range: map twice the size and trim.
  void* raw = ::mmap(nullptr, 2 * kChunkSize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (raw == MAP_FAILED) return false;
  char* const base = static_cast<char*>(raw);
  const size_t skip = (kChunkSize - reinterpret_cast<uintptr_t>(raw) % kChunkSize) % kChunkSize;
  char* const chunk = base + skip;
  if (skip > 0) ::munmap(base, skip);
  ::munmap(chunk + kChunkSize, kChunkSize - skip);
  // The first chunk (512 buffers) stays in small pages: a run with a few
  // keys would gain nothing from a huge page but 2 MiB of memory. A kernel
  // without transparent huge pages refuses the advice; small pages serve.
#ifdef MADV_HUGEPAGE
  if (!chunks_.empty()) (void)::madvise(chunk, kChunkSize, MADV_HUGEPAGE);
#endif
  chunks_.push_back(chunk);
  next_ = chunk;
  end_ = chunk + kChunkSize;
  return true;
}
