// Standard-library containers whose storage goes through the tracked allocator, so that their
// memory is counted and checked like every other engine allocation.
#pragma once
#include <cstddef>
#include <cstdint>

#include "corelib/memory.h"

template <class T>
struct TrackedAllocator {
  using value_type = T;
  TrackedAllocator() = default;
  template <class U>
  TrackedAllocator(const TrackedAllocator<U>&) {}
  T* allocate(size_t count) {
    return static_cast<T*>(Memory_Alloc(int64_t(count * sizeof(T)), 1, "BASE/tracked", __LINE__));
  }
  void deallocate(T* pointer, size_t count) {
    Memory_Free(pointer, int64_t(count * sizeof(T)), 1, "BASE/tracked", __LINE__);
  }
  bool operator==(const TrackedAllocator&) const { return true; }
};
