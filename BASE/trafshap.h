// Traffic shaper: per direction a tree of rules (the root in bytes per second, every other rule a
// ceiling and an assured share of its parent, normalised among siblings). Connections bind by
// class name to a leaf through lookup handles and ask, for every block to request or send,
// whether its bytes may move now. Leaves refill once per one-second period, carrying at most a
// tenth of a second or their largest block; within a period their tokens are released in
// proportion to the time elapsed, so a limited transfer flows evenly. A leaf short of tokens
// borrows from the nearest rule above it that can spare more than the request. A block larger
// than a leaf's whole period is admitted once a period's worth is released, and the excess is a
// debt repaid by the following periods. Rule sets carry a daily window; the first set of a
// direction whose window holds the local time is active.
//
// Configuration operations take no lock: whoever configures holds TrafficShape_Lock around them.
// Admission, ticks, periods, handle lookups and counters take the lock themselves.
#pragma once
#include <cstdint>

constexpr int TRAFFICSHAPE_OUTGOING = 0;
constexpr int TRAFFICSHAPE_INCOMING = 1;

constexpr int TRAFFICSHAPE_PRIORITYMODE_IGNORE = 0;
constexpr int TRAFFICSHAPE_PRIORITYMODE_STEAL = 1;

constexpr int TRAFFICSHAPE_ID_SIZE = 64;  // 63 characters and the terminator

struct TrafficShape;
struct TSRuleSet;

// Minutes since local midnight (0..1439); tests give their own.
typedef int (*TrafficShapeClockOfDay)(void* context);

int TrafficShape_Create(TrafficShape** shaper);
int TrafficShape_Destroy(TrafficShape** shaper);
int TrafficShape_Lock(TrafficShape* shaper);
int TrafficShape_Unlock(TrafficShape* shaper);

// The owner calls it on each turn and at wake-ups, at any rate.
int TrafficShape_Tick(TrafficShape* shaper);
int TrafficShape_NewPeriod(TrafficShape* shaper);
int TrafficShape_PrintStatus(TrafficShape* shaper);

// Configuration, taking no lock: setting 1 also starts a period on the active roots.
int TrafficShape_SetEnabled(TrafficShape* shaper, int flag);
int TrafficShape_SetLogging(TrafficShape* shaper, int flag);
int TrafficShape_SetVerbose(TrafficShape* shaper, int flag);
int TrafficShape_SetAllowAssuredBorrow(TrafficShape* shaper, int flag);
int TrafficShape_SetStatusInterval(TrafficShape* shaper, double seconds);
// The shaping log; by default "trafficshape.log" in the folder of the debug log.
int TrafficShape_SetLogPath(TrafficShape* shaper, const char* path);
int TrafficShape_SetClockOfDay(TrafficShape* shaper, TrafficShapeClockOfDay clock, void* context);

int TrafficShape_ClearRuleSets(TrafficShape* shaper);
int TrafficShape_AddRuleSet(TrafficShape* shaper, const char* id, TSRuleSet** set);
// Each text is hours, a colon, minutes; a text without a colon is 00:00, a bad one is logged and 00:00.
int TrafficShape_SetTimeSpan(TrafficShape* shaper, TSRuleSet* set, const char* start, const char* end);
// A set made by the program (not configured) that is inside its window at every minute; a time
// text's window cannot hold the day's last minute. A later time span replaces it.
int TrafficShape_SetAllDay(TrafficShape* shaper, TSRuleSet* set);
int TrafficShape_ParseDirection(const char* text, int* direction);
int TrafficShape_SetDirection(TrafficShape* shaper, TSRuleSet* set, int direction);
// Other texts give -1 and fail.
int TrafficShape_ParsePriorityMode(const char* text, int* mode);
int TrafficShape_SetPriorityMode(TrafficShape* shaper, TSRuleSet* set, int mode);
int TrafficShape_GetActiveRuleSet(TrafficShape* shaper, int direction, TSRuleSet** set);
int TrafficShape_GetRuleSetId(TrafficShape* shaper, TSRuleSet* set, char* id, int size);

// Rules are addressed by their 1-based index in the set; the root is 1.
int TrafficShape_GetRootIndex(TrafficShape* shaper, TSRuleSet* set, int* index);
int TrafficShape_GetRuleCount(TrafficShape* shaper, TSRuleSet* set);
int TrafficShape_CreateRoot(TrafficShape* shaper, TSRuleSet* set, const char* id, int* index);
int TrafficShape_AddRule(TrafficShape* shaper, TSRuleSet* set, int parent, const char* id, int* index);
int TrafficShape_SetRootBandwidthBytes(TrafficShape* shaper, TSRuleSet* set, int index, int64_t bytes);
int TrafficShape_SetRootBandwidthKB(TrafficShape* shaper, TSRuleSet* set, int index, int64_t kilobytes);
int TrafficShape_SetCeilingRate(TrafficShape* shaper, TSRuleSet* set, int index, int percent);
int TrafficShape_SetAssuredRate(TrafficShape* shaper, TSRuleSet* set, int index, int percent);
int TrafficShape_SetPriority(TrafficShape* shaper, TSRuleSet* set, int index, int priority);
int TrafficShape_SetAllowBorrow(TrafficShape* shaper, TSRuleSet* set, int index, int flag);
int TrafficShape_SetRegulated(TrafficShape* shaper, TSRuleSet* set, int index, int flag);
int TrafficShape_GetCeilingBytes(TrafficShape* shaper, TSRuleSet* set, int index, int64_t* bytes);
// Run after changing settings of the set; every token is 0 until the next period.
int TrafficShape_ComputeRates(TrafficShape* shaper, TSRuleSet* set);
// For a direction with one rule set: its root's bandwidth. With several, the active set's root
// takes it and a line is logged. The caller then runs TrafficShape_ComputeRates.
int TrafficShape_SetDefaultBandwidthBytes(TrafficShape* shaper, int direction, int64_t bytes);
int TrafficShape_SetDefaultBandwidthKB(TrafficShape* shaper, int direction, int64_t kilobytes);

// The handle of a class bound to a leaf of the direction's active set; handle 0 and 0 when the
// class cannot be bound. Handles are numbered from 1 and serve both directions.
int TrafficShape_GetLookupHandleFromID(TrafficShape* shaper, int direction, const char* name, int* handle);
// 1 admitted, 0 refused. Whatever the shaper cannot decide is admitted.
int TrafficShape_AllowSend(TrafficShape* shaper, int handle, int direction, int length);
// The earliest engine time at which the request would be admitted if nothing else were asked
// meanwhile: now when it would be admitted now, TIME_NEVER when it never would.
int TrafficShape_NextAdmission(TrafficShape* shaper, int handle, int direction, int length, double* due);
// Both 0 for an unknown handle.
int TrafficShape_GetHandleCounters(TrafficShape* shaper, int handle, int64_t* allowed, int64_t* requested);
