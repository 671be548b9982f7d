// Freed memory is wiped before the allocator takes it back, in the whole
// process: the decrypted pages, the JSON of requests and answers, the
// buffers of the HTTP and SMTP clients and of every library hold the
// practice's data and secrets, and once freed they would otherwise stay
// readable in a memory image (a core dump, swap) long after the database is
// locked.
//
// The program replaces only `free` and `realloc` (the C library lets a
// program replace its allocator functions; every other library, the C++
// runtime's operator delete included, frees through these). Allocation stays
// the C library's own, which both forward to.
//
// Under the address sanitizer, which brings its own allocator, nothing is
// replaced.
#if !defined(__SANITIZE_ADDRESS__)

#include <malloc.h>
#include <string.h>

#include <cstddef>

namespace {

// Whether the C library mapped the block on its own (large blocks): it marks
// such a block with bit 1 of the size word just before it. Freeing unmaps
// it, and the kernel zeroes those pages before anyone gets them again, so
// there is nothing to wipe (a wipe of the key derivation's 46 MiB would add
// 5 ms to every unlock).
bool mapped_on_its_own(const void* p) { return (static_cast<const std::size_t*>(p)[-1] & 0x2) != 0; }

}  // namespace

extern "C" {

void* __libc_malloc(std::size_t size);
void __libc_free(void* p);
void* __libc_realloc(void* p, std::size_t size);

void free(void* p) {
  if (p == nullptr) return;
  if (!mapped_on_its_own(p)) explicit_bzero(p, malloc_usable_size(p));
  __libc_free(p);
}

void* realloc(void* p, std::size_t size) {
  if (p == nullptr) return __libc_malloc(size);
  if (size == 0) {
    free(p);
    return nullptr;
  }
  const std::size_t usable = malloc_usable_size(p);
  if (size <= usable) {
    // Shrinking stays in place and may hand the tail back to the heap.
    explicit_bzero(static_cast<char*>(p) + size, usable - size);
    return __libc_realloc(p, size);
  }
  // Growing in place is not attempted: a block the C library would move
  // would leave its old bytes behind unwiped.
  void* grown = __libc_malloc(size);
  if (grown == nullptr) return nullptr;
  memcpy(grown, p, usable);
  free(p);
  return grown;
}

}  // extern "C"

#endif
