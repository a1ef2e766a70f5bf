// The names of the directories to run, kept where forks do not copy them.
//
// A fork copies the page table entry of every page keysplit-tree has
// written, which costs each run more the more directories there are: names
// in the heap made a fork of a process holding 10 MiB 1.4 ms dearer. Kept
// in memory that forks leave out (MADV_DONTFORK), they cost a run nothing;
// a run is handed its own name before the fork.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

class NameTable {
 public:
  NameTable() = default;
  NameTable(const NameTable&) = delete;
  NameTable& operator=(const NameTable&) = delete;

  // Adds `name` at the end, with `mark`, a number the caller keeps with it;
  // throws std::bad_alloc when memory runs out.
  void add(std::string_view name, uint64_t mark = 0);

  size_t size() const { return count_; }

  // The name at `i`, valid until the next add; not in a forked child.
  std::string_view operator[](size_t i) const {
    const size_t* at = offsets();
    return {bytes_.data + at[i], at[i + 1] - at[i]};
  }

  // The mark added with the name at `i`; not in a forked child.
  uint64_t mark(size_t i) const { return reinterpret_cast<const uint64_t*>(marks_.data)[i]; }

 private:
  // A growing mapping of its own, left out of forks.
  struct Region {
    Region() = default;
    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;
    ~Region();
    // Room for `bytes` in all; throws std::bad_alloc.
    void reserve(size_t bytes);

    char* data = nullptr;
    size_t used = 0;
    size_t capacity = 0;
  };
  const size_t* offsets() const { return reinterpret_cast<const size_t*>(starts_.data); }

  Region bytes_;   // the names, one after the other
  Region starts_;  // where each begins, and where the last ends
  Region marks_;   // each name's mark
  size_t count_ = 0;
};
