/*
 * Keeps tracker or web seed URLs in the order they were added, as a singly linked chain whose
 * entries come from a pool owned by the list, so UrlList_Clear drops every entry at once with one
 * pool reset. UrlList_Add refuses a URL that does not fit and one already listed regardless of
 * case. Callers walk the chain with UrlList_First and UrlList_Next, which return 0 at the end.
 * They get back entry pointers and read or set each entry's failure count, enabled flag, tier and
 * id through them. UrlList_Pick chooses the entry to try next by failure count.
 */
#include "BASE/urllist.h"

#include "corelib/debug.h"
#include "corelib/memory.h"
#include "corelib/pool.h"
#include "corelib/text.h"
#include "corelib/url.h"

static const char THIS_MODULE[] = "BASE/urllist";
DEBUG_CLASS(UrlList_Class, "BASE/urllist");

// Per-URL state: failures is set only through UrlList_SetFailures, enabled starts at 1, tier at 0
// and id empty.
struct UrlEntry {
  int failures;
  int enabled;
  int tier;
  char url[URL_SIZE];
  char id[URL_SIZE];
  UrlEntry* next;
};

namespace {

// Tracker URLs may carry passkeys: the log shows them masked.
struct Shown {
  char text[URL_SIZE + 16];
  explicit Shown(const char* url) { Url_MaskSecrets(url, text, sizeof text); }
};

}  // namespace

// first and last make appending constant time; count always equals the number of entries chained
// from first.
struct UrlList {
  const char* classHandle;
  Pool* entries;
  UrlEntry* first;
  UrlEntry* last;
  int count;
};

int UrlList_Create(UrlList** list) {
  CHECK_POINTER(list);
  auto* made = static_cast<UrlList*>(MEMORY_ALLOC(sizeof(UrlList)));
  made->classHandle = UrlList_Class;
  Pool_Create(&made->entries, THIS_MODULE, __LINE__);
  Pool_SetMemberSize(made->entries, sizeof(UrlEntry));
  Pool_SetBlockCount(made->entries, 10);
  *list = made;
  return 1;
}

int UrlList_Destroy(UrlList** list) {
  CHECK_POINTER(list);
  if (!*list) return 1;
  UrlList_Clear(*list);
  Pool_Destroy(&(*list)->entries);
  *list = static_cast<UrlList*>(MEMORY_FREE(*list, sizeof(UrlList)));
  return 1;
}

int UrlList_Clear(UrlList* list) {
  CHECK_OBJECT(list, UrlList_Class);
  // first, last and count are reset with the pool so no later walk reaches entries from before the
  // reset.
  Pool_Reset(list->entries);
  list->first = list->last = nullptr;
  list->count = 0;
  return 1;
}

int UrlList_Add(UrlList* list, const char* url) {
  CHECK_OBJECT(list, UrlList_Class);
  CHECK_POINTER(url);
  // The URL and its terminator must fit in URL_SIZE, so a URL of 320 characters or more is refused
  // with 0.
  if (Text_Length(url) >= URL_SIZE) {
    Debug_Print("URL too long - skipped (%d characters)\n", Text_Length(url));
    return 0;
  }
  for (UrlEntry* entry = list->first; entry; entry = entry->next) {
    if (Text_CompareNoCase(entry->url, url) == 0) {
      Debug_Print("Duplicate string - skipped [%s]\n", Shown(url).text);
      return 0;
    }
  }
  auto* entry = static_cast<UrlEntry*>(Pool_Alloc(list->entries, sizeof(UrlEntry), THIS_MODULE, __LINE__));
  *entry = UrlEntry{0, 1, 0, {}, {}, nullptr};
  Text_Copy(entry->url, url, URL_SIZE);
  // Appended at the tail; on an empty list the new entry is also the first.
  if (list->last)
    list->last->next = entry;
  else
    list->first = entry;
  list->last = entry;
  list->count++;
  Debug_Print("New URL [%s]\n", Shown(url).text);
  return 1;
}

int UrlList_First(UrlList* list, UrlEntry** entry) {
  CHECK_OBJECT(list, UrlList_Class);
  CHECK_POINTER(entry);
  *entry = list->first;
  // 1 while an entry is returned and 0 at the end, so walks take the form "for (more = First;
  // more; more = Next)".
  return *entry ? 1 : 0;
}

int UrlList_Last(UrlList* list, UrlEntry** entry) {
  CHECK_OBJECT(list, UrlList_Class);
  CHECK_POINTER(entry);
  *entry = list->last;
  return *entry ? 1 : 0;
}

int UrlList_Next(UrlList* list, UrlEntry** entry) {
  CHECK_OBJECT(list, UrlList_Class);
  CHECK_POINTER(entry);
  CHECK_POINTER(*entry);
  *entry = (*entry)->next;
  return *entry ? 1 : 0;
}

// Takes the entry with the fewest failures, and the earliest among equals, since only a strictly
// lower count replaces the pick. The walk stops as soon as the pick has zero or fewer failures.
// Example with counts 2, 1, 1, 0: the first entry, then the second; the third is not lower; the
// fourth is picked and the walk stops. Returns 0 with *picked null when the list is empty, or when
// enabledOnly is set and no entry is enabled.
int UrlList_Pick(UrlList* list, int enabledOnly, UrlEntry** picked) {
  CHECK_OBJECT(list, UrlList_Class);
  CHECK_POINTER(picked);
  *picked = nullptr;
  for (UrlEntry* entry = list->first; entry; entry = entry->next) {
    if (enabledOnly && !entry->enabled) continue;
    if (!*picked || entry->failures < (*picked)->failures) *picked = entry;
    if ((*picked)->failures <= 0) break;
  }
  return *picked ? 1 : 0;
}

int UrlList_GetFailures(UrlList* list, UrlEntry* entry) {
  CHECK_OBJECT(list, UrlList_Class);
  CHECK_POINTER(entry);
  return entry->failures;
}

int UrlList_SetFailures(UrlList* list, UrlEntry* entry, int failures) {
  CHECK_OBJECT(list, UrlList_Class);
  CHECK_POINTER(entry);
  entry->failures = failures;
  return 1;
}

int UrlList_SetEnabled(UrlList* list, UrlEntry* entry, int enabled) {
  CHECK_OBJECT(list, UrlList_Class);
  CHECK_POINTER(entry);
  // Stored as 0 or 1, so UrlList_IsEnabled returns 1 for any nonzero value given.
  entry->enabled = enabled ? 1 : 0;
  return 1;
}

int UrlList_IsEnabled(UrlList* list, UrlEntry* entry) {
  CHECK_OBJECT(list, UrlList_Class);
  CHECK_POINTER(entry);
  return entry->enabled;
}

const char* UrlList_GetUrl(UrlList* list, UrlEntry* entry) {
  CHECK_OBJECT(list, UrlList_Class);
  CHECK_POINTER(entry);
  return entry->url;
}

const char* UrlList_GetId(UrlList* list, UrlEntry* entry) {
  CHECK_OBJECT(list, UrlList_Class);
  CHECK_POINTER(entry);
  return entry->id;
}

int UrlList_SetId(UrlList* list, UrlEntry* entry, const char* id) {
  CHECK_OBJECT(list, UrlList_Class);
  CHECK_POINTER(entry);
  CHECK_POINTER(id);
  // The id is cut to URL_SIZE like the URL; the result is Text_Copy's.
  return Text_Copy(entry->id, id, URL_SIZE);
}

int UrlList_SetTier(UrlList* list, UrlEntry* entry, int tier) {
  CHECK_OBJECT(list, UrlList_Class);
  CHECK_POINTER(entry);
  entry->tier = tier;
  return 1;
}

int UrlList_GetTier(UrlList* list, UrlEntry* entry) {
  CHECK_OBJECT(list, UrlList_Class);
  CHECK_POINTER(entry);
  return entry->tier;
}

int UrlList_Count(UrlList* list) {
  CHECK_OBJECT(list, UrlList_Class);
  return list->count;
}

// Numbered from 1, each with its failure count, and its URL masked through Shown.
int UrlList_Log(UrlList* list) {
  CHECK_OBJECT(list, UrlList_Class);
  int position = 1;
  for (UrlEntry* entry = list->first; entry; entry = entry->next)
    Debug_Print("String %d: (%d) %s\n", position++, entry->failures, Shown(entry->url).text);
  return 1;
}
