#include "name_table.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

void NameTable::Region::reserve(size_t bytes) {
  if (bytes <= capacity) return;
  const size_t want = std::max<size_t>({bytes, capacity * 2, size_t{1} << 16});
  void* grown =
      data ? ::mremap(data, capacity, want, MREMAP_MAYMOVE)
           : ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (grown == MAP_FAILED) throw std::bad_alloc();
  data = static_cast<char*>(grown);
  capacity = want;
  // Advised again after each growth: the part mremap added is new.
  (void)::madvise(data, capacity, MADV_DONTFORK);
}

NameTable::Region::~Region() {
  if (data) ::munmap(data, capacity);
}

void NameTable::add(std::string_view name, uint64_t mark) {
  if (count_ == 0) {
    starts_.reserve(sizeof(size_t));
    reinterpret_cast<size_t*>(starts_.data)[0] = 0;
    starts_.used = sizeof(size_t);
  }
  bytes_.reserve(bytes_.used + name.size());
  starts_.reserve(starts_.used + sizeof(size_t));
  marks_.reserve(marks_.used + sizeof(uint64_t));
  // Nothing is mapped yet for names that have all been empty, and memcpy
  // wants a real address even for no bytes.
  if (!name.empty()) std::memcpy(bytes_.data + bytes_.used, name.data(), name.size());
  bytes_.used += name.size();
  ++count_;
  reinterpret_cast<size_t*>(starts_.data)[count_] = bytes_.used;
  starts_.used += sizeof(size_t);
  reinterpret_cast<uint64_t*>(marks_.data)[count_ - 1] = mark;
  marks_.used += sizeof(uint64_t);
}
