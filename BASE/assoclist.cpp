// Association list: entries in the order their keys were first set.
#include "BASE/assoclist.h"

#include <vector>

#include "corelib/debug.h"
#include "corelib/memory.h"
#include "corelib/text.h"

static const char THIS_MODULE[] = "BASE/assoclist";
// AssocList_Class is the handle that Create stores in classHandle and that CHECK_OBJECT compares
// in every entry point.
DEBUG_CLASS(AssocList_Class, "BASE/assoclist");

namespace {
// Key and value are held inline in fixed arrays, so an entry never points at the caller's strings.
struct AssocEntry {
  char key[ASSOCLIST_TEXT_SIZE];
  char value[ASSOCLIST_TEXT_SIZE];
};
}  // namespace

struct AssocList {
  const char* classHandle;
  // Insertion order is kept: positions used by First, Next and GetEntry are indices into this
  // vector, and replacing a value leaves its entry where it was.
  std::vector<AssocEntry> entries;
};

int AssocList_Create(AssocList** list) {
  CHECK_POINTER(list);
  AssocList* made = MEMORY_NEW(AssocList);
  made->classHandle = AssocList_Class;
  *list = made;
  return 1;
}

int AssocList_Destroy(AssocList** list) {
  CHECK_POINTER(list);
  // A null list is taken as already destroyed and still reports 1.
  if (!*list) return 1;
  CHECK_OBJECT(*list, AssocList_Class);
  MEMORY_DELETE(*list);
  return 1;
}

int AssocList_Set(AssocList* list, const char* key, const char* value) {
  CHECK_OBJECT(list, AssocList_Class);
  CHECK_POINTER(key);
  CHECK_POINTER(value);
  // Both texts are cut before the search, so two keys equal in their first ASCIILIST_TEXT_SIZE - 1
  // characters land on the same entry.
  AssocEntry made{};
  Text_Copy(made.key, key, sizeof made.key);
  Text_Copy(made.value, value, sizeof made.value);
  for (AssocEntry& entry : list->entries) {
    // Letter case is ignored here: setting "seed" after "Seed" replaces the value but keeps the
    // stored spelling "Seed".
    if (Text_CompareNoCase(entry.key, made.key) != 0) continue;
    Text_Copy(entry.value, made.value, sizeof entry.value);
    return 1;
  }
  list->entries.push_back(made);
  return 1;
}

int AssocList_Get(AssocList* list, const char* key, char* value, int size) {
  CHECK_OBJECT(list, AssocList_Class);
  CHECK_POINTER(key);
  CHECK_POINTER(value);
  for (const AssocEntry& entry : list->entries)
    if (Text_Compare(entry.key, key) == 0) {
      Text_Copy(value, entry.value, size);
      return 1;
    }
  // On a miss the output is emptied only when there is room for the terminating zero; size 0
  // leaves it untouched.
  if (size > 0) value[0] = 0;
  return 0;
}

int AssocList_First(AssocList* list, int* position) {
  CHECK_OBJECT(list, AssocList_Class);
  CHECK_POINTER(position);
  *position = 0;
  return list->entries.empty() ? 0 : 1;
}

int AssocList_Next(AssocList* list, int* position) {
  CHECK_OBJECT(list, AssocList_Class);
  CHECK_POINTER(position);
  ++*position;
  // Walk over two entries: First gives position 0 and 1, Next gives 1 and 1, then 2 and 0.
  return *position < int(list->entries.size()) ? 1 : 0;
}

int AssocList_GetEntry(AssocList* list, int position, char* key, int keySize, char* value, int valueSize) {
  CHECK_OBJECT(list, AssocList_Class);
  CHECK_POINTER(key);
  CHECK_POINTER(value);
  // Out of range returns 0 without writing either output buffer.
  if (position < 0 || position >= int(list->entries.size())) return 0;
  const AssocEntry& entry = list->entries[size_t(position)];
  Text_Copy(key, entry.key, keySize);
  Text_Copy(value, entry.value, valueSize);
  return 1;
}

int AssocList_Count(AssocList* list) {
  CHECK_OBJECT(list, AssocList_Class);
  return int(list->entries.size());
}
