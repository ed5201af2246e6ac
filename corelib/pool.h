// Pools of fixed-size members, or arenas released all at once.
#pragma once

struct Pool;
int Pool_Create(Pool** pool, const char* module, int line);
int Pool_Destroy(Pool** pool);
int Pool_SetMemberSize(Pool* pool, int size);
int Pool_SetBlockCount(Pool* pool, int count);
int Pool_SetArena(Pool* pool, int arena);
void* Pool_Alloc(Pool* pool, int size, const char* module, int line);
int Pool_Free(Pool* pool, void** member, int size, const char* module, int line);
int Pool_Reset(Pool* pool);
int Pool_GetCount(Pool* pool);
int Pool_GetPeak(Pool* pool);
