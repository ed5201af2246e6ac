// Tracked, guarded, zero-filled allocation and pools of fixed-size members or arenas.
#pragma once
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

constexpr int64_t MEMORY_MAXIMUM = 2147483647;
constexpr uint32_t MEMORY_LOCAL = 0x2;

void Memory_SetTracking(int on);
int Memory_Init(int64_t limit);
void* Memory_Alloc(int64_t size, uint32_t flags, const char* module, int line);
void* Memory_Free(void* address, int64_t size, uint32_t flags, const char* module, int line);
int Memory_List();
int Memory_Remove();
int64_t Memory_GetBytesInUse();
int64_t Memory_GetBlocksInUse();

// Records with C++ members are constructed in a tracked block and destroyed through it.
template <class T, class... Args>
T* Memory_New(const char* module, int line, Args&&... args) {
  void* block = Memory_Alloc(sizeof(T), 1, module, line);
  return new (block) T{std::forward<Args>(args)...};
}
template <class T>
void Memory_Delete(T*& object, const char* module, int line) {
  if (!object) return;
  object->~T();
  Memory_Free(object, sizeof(T), 1, module, line);
  object = nullptr;
}

#define MEMORY_ALLOC(size) Memory_Alloc((size), 1, THIS_MODULE, __LINE__)
#define MEMORY_FREE(p, size) Memory_Free((p), (size), 1, THIS_MODULE, __LINE__)
#define MEMORY_NEW(T, ...) Memory_New<T>(THIS_MODULE, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define MEMORY_DELETE(p) Memory_Delete((p), THIS_MODULE, __LINE__)
