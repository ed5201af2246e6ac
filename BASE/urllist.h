// Ordered URL list with a failure count, an enabled flag and a tier per entry (trackers, web seeds).
#pragma once

constexpr int URL_SIZE = 320;

struct UrlList;
struct UrlEntry;

int UrlList_Create(UrlList** list);
int UrlList_Destroy(UrlList** list);
int UrlList_Clear(UrlList* list);
// A URL already listed (case-blind) is skipped; one that does not fit is refused.
int UrlList_Add(UrlList* list, const char* url);
int UrlList_First(UrlList* list, UrlEntry** entry);
int UrlList_Last(UrlList* list, UrlEntry** entry);
int UrlList_Next(UrlList* list, UrlEntry** entry);
int UrlList_Pick(UrlList* list, int enabledOnly, UrlEntry** entry);
int UrlList_GetFailures(UrlList* list, UrlEntry* entry);
int UrlList_SetFailures(UrlList* list, UrlEntry* entry, int failures);
int UrlList_SetEnabled(UrlList* list, UrlEntry* entry, int enabled);
int UrlList_IsEnabled(UrlList* list, UrlEntry* entry);
const char* UrlList_GetUrl(UrlList* list, UrlEntry* entry);
const char* UrlList_GetId(UrlList* list, UrlEntry* entry);
int UrlList_SetId(UrlList* list, UrlEntry* entry, const char* id);
// Trackers of one tier stand in for each other; an entry is added to tier 0.
int UrlList_SetTier(UrlList* list, UrlEntry* entry, int tier);
int UrlList_GetTier(UrlList* list, UrlEntry* entry);
int UrlList_Count(UrlList* list);
int UrlList_Log(UrlList* list);
