// A library for LD_PRELOAD that makes every allocation from the k-th on
// fail, as a process finds it whose memory has run out for good: no
// failed step then frees enough for its own line. An address-space limit
// cannot make that, since what the failed step held is given back.
// Built for the tests only.
//
// KEYSPLIT_FAIL_ALLOCATIONS_FROM=k counts the allocations of the process,
// the first being 1, through malloc, calloc, realloc and the aligned forms
// (operator new comes through malloc); unset or 0, none fails. Freeing is
// left alone.
//
// KEYSPLIT_FAIL_ALLOCATIONS_IN_CHILDREN=1 spares the process itself: each
// child it forks (a worker of keysplit-tree) counts its own allocations
// from its fork on, and fails from its k-th.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

extern "C" {
// glibc's own allocator, behind the names this library takes over.
// NOLINTBEGIN(bugprone-reserved-identifier,readability-identifier-naming,cert-dcl37-c,cert-dcl51-cpp)
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
// NOLINTEND(bugprone-reserved-identifier,readability-identifier-naming,cert-dcl37-c,cert-dcl51-cpp)
}

namespace {

// Whether the allocation being made is to fail, counting it. Read from
// the environment at the first allocation, with no allocation of its own.
bool fails() {
  static long first = -1;
  static long made = 0;
  static pid_t loader = 0;   // with children counted: the process spared
  static pid_t counted = 0;  // the process whose allocations `made` counts
  if (first < 0) {
    first = 0;
    const char* text = std::getenv("KEYSPLIT_FAIL_ALLOCATIONS_FROM");
    for (const char* p = text ? text : ""; *p >= '0' && *p <= '9'; ++p)
      first = first * 10 + (*p - '0');
    const char* children = std::getenv("KEYSPLIT_FAIL_ALLOCATIONS_IN_CHILDREN");
    if (children != nullptr && std::strcmp(children, "1") == 0) loader = ::getpid();
  }
  if (first == 0) return false;
  if (loader != 0) {
    const pid_t self = ::getpid();
    if (self == loader) return false;
    if (self != counted) {
      counted = self;
      made = 0;
    }
  }
  return ++made >= first;
}

void* refused() {
  errno = ENOMEM;
  return nullptr;
}

}  // namespace

extern "C" {

void* malloc(size_t size) { return fails() ? refused() : __libc_malloc(size); }

void* calloc(size_t count, size_t size) { return fails() ? refused() : __libc_calloc(count, size); }

void* realloc(void* p, size_t size) {
  // Shrinking to nothing frees, which never fails.
  if (p != nullptr && size == 0) return __libc_realloc(p, 0);
  return fails() ? refused() : __libc_realloc(p, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  return fails() ? refused() : __libc_memalign(alignment, size);
}

void* memalign(size_t alignment, size_t size) {
  return fails() ? refused() : __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (fails()) return ENOMEM;
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

}  // extern "C"
