// Counts heap allocations, for tests that show a path allocates nothing. Include it in
// exactly one source of a test binary: it replaces that binary's global operator new and
// delete (malloc and free underneath) with ones that count the allocations a thread makes
// while a CountingAllocations of its own lives.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

// The replacements are malloc / free throughout; once g++ inlines them into vector code
// it no longer sees that and warns of a new / free mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qor_test {

inline thread_local bool t_counting = false;
inline thread_local long t_allocations = 0;

// Counts the allocations of the thread that made it, until it goes away.
class CountingAllocations {
 public:
  CountingAllocations() {
    t_allocations = 0;
    t_counting = true;
  }
  ~CountingAllocations() { t_counting = false; }
  CountingAllocations(const CountingAllocations&) = delete;
  CountingAllocations& operator=(const CountingAllocations&) = delete;

  long allocations() const { return t_allocations; }
};

inline void* counted_malloc(std::size_t n) noexcept {
  if (t_counting) ++t_allocations;
  return std::malloc(n == 0 ? 1 : n);
}

inline void* counted_alloc(std::size_t n) {
  if (void* p = counted_malloc(n)) return p;
  throw std::bad_alloc();
}

}  // namespace qor_test

void* operator new(std::size_t n) { return qor_test::counted_alloc(n); }
void* operator new[](std::size_t n) { return qor_test::counted_alloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return qor_test::counted_malloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return qor_test::counted_malloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
