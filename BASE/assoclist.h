// Association list: a small ordered table of text keys and values (web seed identifiers to traffic
// shaping class names). Setting a key that is already there (ASCII letter case ignored) replaces
// its value; lookups compare keys exactly.
#pragma once

struct AssocList;

constexpr int ASSOCLIST_TEXT_SIZE = 320;  // a key or a value, with its terminating zero

int AssocList_Create(AssocList** list);
int AssocList_Destroy(AssocList** list);
// Key and value are cut to ASSOCLIST_TEXT_SIZE - 1 characters.
int AssocList_Set(AssocList* list, const char* key, const char* value);
// 0 and an empty value when no key matches exactly.
int AssocList_Get(AssocList* list, const char* key, char* value, int size);
// A walk in the order the keys were first set: position 0 first, 0 when past the end.
int AssocList_First(AssocList* list, int* position);
int AssocList_Next(AssocList* list, int* position);
int AssocList_GetEntry(AssocList* list, int position, char* key, int keySize, char* value, int valueSize);
int AssocList_Count(AssocList* list);
