/*
 * Shapes bandwidth with token buckets arranged in trees, one tree per rule set. The first set of a
 * direction, in creation order, whose daily window holds the current minute is that direction's
 * active set. Its root has a byte-per-second ceiling, and its other rules take per-cent shares
 * that ComputeRates turns into bytes. Callers bind a leaf by name to a handle and ask AllowSend
 * whether a block may go. A leaf pays from tokens released so far in its one-second period, or
 * borrows what other leaves under its ancestors can spare. Tick advances the period clock and
 * refills the active leaves, and NextAdmission predicts when a refused block would pass.
 */
#include "BASE/trafshap.h"

#include <cmath>
#include <cstdarg>
#include <set>
#include <string>
#include <vector>

#include "corelib/debug.h"
#include "corelib/file.h"
#include "corelib/memory.h"
#include "corelib/stamp.h"
#include "corelib/text.h"
#include "corelib/thread.h"

// Module name handed to Debug_SetLocation, so that failed checks point into this file.
static const char THIS_MODULE[] = "BASE/trafshap";
DEBUG_CLASS(TrafficShape_Class, "BASE/trafshap");
// TrafficShape_CheckSet compares a set's tag with RuleSet_Tag, which catches a pointer that is not
// a live rule set.
static const char RuleSet_Tag[] = "RuleSetStruct";
static const char Rule_Tag[] = "TSRuleStruct";

namespace {

constexpr int MINUTES_PER_DAY = 1440;
constexpr double PACING_BURST = 0.1;          // seconds of a leaf's ceiling released at a period's start
constexpr double PERIOD_END = 1.0 - 1e-9;     // the last moment of a period
constexpr double DUE_PRECISION = 1e-4;        // seconds; admission times are searched to this
// The largest root bandwidth is 2^40 bytes per second. Together with PERCENT_MAX, it keeps
// PercentOf's product near 1.1e18, which fits in int64.
constexpr int64_t ROOT_BYTES_MAX = int64_t(1) << 40;
// Per-cent settings run up to 1000000, that is, up to ten thousand times the root; Normalise later
// rescales siblings anyway.
constexpr int PERCENT_MAX = 1000000;
// Caps how many periods one tick can start and how far ahead the admission search looks.
constexpr int64_t PERIODS_MAX = int64_t(1) << 30;
constexpr int LOG_LINE_SIZE = 1024;
constexpr uint32_t DURATION_TRACE = 0x53F;

}  // namespace

// One node of a set's rule tree. sent and requested count the current period, and lastSent and
// lastRequested count the previous one; for inner rules these are sums over the children. Leaves
// add each ended period into totalSent and totalRequested. ceilingBytes and assuredBytes come only
// from ComputeRates and stay 0 after a setter changes a setting. Only leaves ever hold tokens.
struct TSRule {
  const char* tag = Rule_Tag;
  int64_t sent = 0;
  int64_t requested = 0;
  TrafficShape* shaper = nullptr;
  TSRule* parent = nullptr;
  std::vector<TSRule*> children;
  char id[TRAFFICSHAPE_ID_SIZE] = {};
  int64_t ceilingBytes = 0;
  int64_t ceilingSetting = 0;  // the root: bytes per second; others: per cent of the root
  int64_t assuredBytes = 0;
  int64_t assuredSetting = 0;  // per cent of the root; the root: bytes
  int64_t lastSent = 0;
  int64_t lastRequested = 0;
  int64_t totalRequested = 0;
  int64_t totalSent = 0;
  // The largest int, so that GatherAssured's minimum over the children picks up any child's
  // priority.
  int priority = 2147483647;
  int allowBorrow = 1;
  int regulated = 1;
  int64_t tokens = 0;  // a leaf's; below 0 while a block larger than its period is repaid
  // The largest block this leaf was ever asked for. It only grows, and it raises the carry so that
  // such a block can still fit at a period's start.
  int64_t largestRequest = 0;
};

// A named rule tree with its daily window and its direction. Among the sets of one direction, the
// first one created whose window holds the current minute is the active one.
struct TSRuleSet {
  const char* tag = RuleSet_Tag;
  char id[TRAFFICSHAPE_ID_SIZE] = {};
  int priorityMode = TRAFFICSHAPE_PRIORITYMODE_IGNORE;
  int start = 0;  // minutes after midnight
  int end = MINUTES_PER_DAY - 1;
  bool allDay = false;  // no window: active at every minute
  int direction = TRAFFICSHAPE_OUTGOING;
  std::vector<TSRule*> rules;  // creation order; the root first
};

// A caller's binding to a leaf by name, numbered from 1 in shaper->handles. requested and allowed
// accumulate over the handle's whole life. rule caches the leaf found in each direction's active
// set and is reset to null whenever that rule may have changed or been freed.
struct TSHandle {
  char name[TRAFFICSHAPE_ID_SIZE];
  int64_t requested;
  int64_t allowed;
  TSRule* rule[2];
};

struct TrafficShape {
  const char* classHandle = TrafficShape_Class;
  int enabled = 0;
  int logging = 0;
  int verbose = 1;
  int allowAssuredBorrow = 0;
  Mutex* lock = nullptr;
  // The fraction of the current one-second period that had passed at the last tick, in [0, 1).
  double periodClock = 0;
  // Seconds since the last periodic status report.
  double statusClock = 0;
  double statusInterval = 5.0;
  // 0 until the first Tick, so the first tick measures no elapsed time.
  int ticked = 0;
  double lastTick = 0;
  std::vector<TSRuleSet*> sets;
  // The active set of each direction. It is kept when no set's window holds the current minute.
  TSRuleSet* active[2] = {};
  // Entries are never removed, so a handle number stays valid across rule-set changes.
  std::vector<TSHandle> handles;
  // Bytes admitted and refused since the last periodic status report, over both directions.
  int64_t allowedBytes = 0;
  int64_t refusedBytes = 0;
  char logPath[FILE_NAME_SIZE] = {};
  TrafficShapeClockOfDay clockOfDay = nullptr;
  void* clockContext = nullptr;
};

namespace {

// A moment of the shaper's future without further requests: periods started after the current
// one, and the fraction of that period elapsed. Admission reads the rules through it.
struct View {
  int64_t periods;
  double fraction;
};

// Checks that set points to a live rule set and names the caller's line in the debug report.
void TrafficShape_CheckSet(TSRuleSet* set, int line) {
  Debug_SetLocation(THIS_MODULE, line);
  Debug_CheckPointer(set);
  Debug_SetLocation(THIS_MODULE, line);
  Debug_CheckTag(set, set->tag, RuleSet_Tag);
}

// ---- The shaping log --------------------------------------------------------------------------

void TrafficShape_WriteLog(TrafficShape* shaper, const char* line) {
  static std::set<std::string> started;  // paths already emptied by this process; under the print lock
  // The debug print lock serialises log writes from every shaper, since two shapers can share a
  // path.
  Debug_Lock();
  bool first = started.insert(shaper->logPath).second;
  File* file = nullptr;
  File_Create(&file);
  // This process's first write to a path truncates the file and heads it with a marker line; every
  // later line is appended. The file is opened and closed for each line.
  if (File_Open(file, shaper->logPath, FILE_WRITE | FILE_TEXT | (first ? 0 : FILE_APPEND))) {
    int64_t done = 0;
    static const char kFirst[] = "TrafficShape_InternalDebugPrint::First\n";
    if (first) File_Write(file, kFirst, Text_Length(kFirst), &done);
    File_Write(file, line, Text_Length(line), &done);
    File_Close(file);
  }
  File_Destroy(&file);
  Debug_Unlock();
}

// Level 0 whenever logging is on, level 1 only when verbose as well.
void TrafficShape_Log(TrafficShape* shaper, int level, const char* format, ...) {
  if (!shaper->logging || (level > 0 && !shaper->verbose)) return;
  char line[LOG_LINE_SIZE];
  va_list args;
  va_start(args, format);
  Text_FormatV(line, sizeof line, format, args);
  va_end(args);
  TrafficShape_WriteLog(shaper, line);
}

// ---- Rules and their arithmetic ---------------------------------------------------------------

bool TrafficShape_IsLeaf(const TSRule* rule) { return rule->children.empty(); }

// Indexes are 1-based in creation order, so index 1 is the root.
TSRule* TrafficShape_RuleAt(TSRuleSet* set, int index) {
  if (index < 1 || index > int(set->rules.size())) {
    Debug_Print("TrafficShape rule index %d outside 1 to %d in RuleSet '%s'\n", index, int(set->rules.size()), set->id);
    return nullptr;
  }
  return set->rules[size_t(index - 1)];
}

// The rule at index of a checked shaper and set; null (logged) for an index outside the set.
TSRule* TrafficShape_CheckedRule(TrafficShape* shaper, TSRuleSet* set, int index, int line) {
  Debug_SetLocation(THIS_MODULE, line);
  Debug_CheckPointer(shaper);
  Debug_CheckClass(shaper, shaper->classHandle, TrafficShape_Class);
  TrafficShape_CheckSet(set, line);
  return TrafficShape_RuleAt(set, index);
}

// Linear search by id. With duplicate ids, the rule created first wins.
TSRule* TrafficShape_FindRule(TSRuleSet* set, const char* id) {
  for (TSRule* rule : set->rules)
    if (Text_Compare(rule->id, id) == 0) return rule;
  return nullptr;
}

// Children vectors point at these same rules, so deleting each entry of rules frees every node
// exactly once.
void TrafficShape_FreeRules(TSRuleSet* set) {
  for (TSRule*& rule : set->rules) MEMORY_DELETE(rule);
  set->rules.clear();
}

// What a leaf carries into the next period: a burst's worth or its largest block, so that
// blocks that do not divide the ceiling lose nothing at the period's end.
int64_t TrafficShape_Carry(const TSRule* leaf) {
  // Example: a ceiling of 10000 bytes gives a burst of 1000, and a leaf that once took a 1500-byte
  // block carries 1500.
  int64_t burst = int64_t(std::ceil(double(leaf->ceilingBytes) * PACING_BURST));
  return burst > leaf->largestRequest ? burst : leaf->largestRequest;
}

// A leaf's tokens after the given number of refills: a debt is repaid, leftovers beyond the carry are dropped.
int64_t TrafficShape_Refilled(const TSRule* leaf, int64_t periods) {
  // Zero periods leave the tokens as they are, so a view of the current period reads them
  // directly.
  if (periods <= 0) return leaf->tokens;
  int64_t full = TrafficShape_Carry(leaf) + leaf->ceilingBytes;
  // A zero ceiling refills nothing, but tokens above the carry are still cut down to it.
  if (leaf->ceilingBytes <= 0) return leaf->tokens < full ? leaf->tokens : full;
  // The division finds how many refills reach full without multiplying, so a huge period count
  // cannot overflow. Example: ceiling 10000, carry 1000, tokens -5000 gives (11000 + 5000) / 10000
  // = 1. One period then yields 5000 tokens and two yield the full 11000. Tokens already above
  // full come back as full.
  if (periods > (full - leaf->tokens) / leaf->ceilingBytes) return full;
  return leaf->tokens + periods * leaf->ceilingBytes;
}

int64_t TrafficShape_TokensAt(const TSRule* leaf, View view) { return TrafficShape_Refilled(leaf, view.periods); }

// The part of a leaf's period that is not yet released.
int64_t TrafficShape_Locked(const TSRule* leaf, View view) {
  // After the burst, release is linear over the period. With a ceiling of 10000, about 9000 bytes
  // are locked at fraction 0, about 4000 at 0.5, and none from 0.9 on.
  double share = 1.0 - view.fraction - PACING_BURST;
  return share > 0 ? int64_t(std::ceil(double(leaf->ceilingBytes) * share)) : 0;
}

// The tokens the leaf may spend at the view's moment. This is negative while the leaf is in debt,
// or early in a period when it holds fewer tokens than are locked.
int64_t TrafficShape_Released(const TSRule* leaf, View view) {
  return TrafficShape_TokensAt(leaf, view) - TrafficShape_Locked(leaf, view);
}

// What a rule can give up now: released tokens above what its leaves keep for themselves.
int64_t TrafficShape_Available(const TSRule* rule, View view) {
  // A rule with allowBorrow cleared gives up nothing, neither its own tokens nor, for an inner
  // rule, anything on its children's behalf.
  if (!rule->allowBorrow) return 0;
  const TrafficShape* shaper = rule->shaper;
  // Assured bandwidth counts as lendable only when the shaper allows it and the rule asked for
  // less than its assured amount in the previous period.
  bool assuredLendable = shaper->allowAssuredBorrow && rule->lastRequested < rule->assuredBytes;
  int64_t spare = 0;
  if (TrafficShape_IsLeaf(rule)) {
    // A leaf keeps its assured bytes, or only last period's demand when that is lendable, and
    // never keeps less than what is still locked. Example: tokens 11000, locked 9000, assured 3000
    // gives a spare of 2000.
    int64_t kept = assuredLendable ? rule->lastRequested : rule->assuredBytes;
    int64_t locked = TrafficShape_Locked(rule, view);
    spare = TrafficShape_TokensAt(rule, view) - (kept > locked ? kept : locked);
  } else {
    // An inner rule offers its children's spare less its own assured amount. The assured amount is
    // offered too only when assured borrowing is on and the rule is either the root or asked for
    // less than its assured amount.
    for (const TSRule* child : rule->children) spare += TrafficShape_Available(child, view);
    bool keepAssured = !(shaper->allowAssuredBorrow && (!rule->parent || assuredLendable));
    if (keepAssured) spare -= rule->assuredBytes;
  }
  return spare > 0 ? spare : 0;
}

// A block larger than the leaf's whole period waits for all of the period to be released.
bool TrafficShape_OwnSuffices(const TSRule* leaf, int64_t length, View view) {
  // Without a ceiling, the leaf has nothing of its own and must borrow. needed is capped at the
  // ceiling, so a 25000-byte block on a 10000 ceiling passes once 10000 are released, and then the
  // tokens end at -15000.
  if (leaf->ceilingBytes <= 0) return false;
  int64_t needed = length < leaf->ceilingBytes ? length : leaf->ceilingBytes;
  return TrafficShape_Released(leaf, view) >= needed;
}

// Returns the nearest ancestor whose spare exceeds the whole block, not just the part the leaf
// lacks, or null when none does.
TSRule* TrafficShape_FindLender(const TSRule* leaf, int64_t length, View view) {
  for (TSRule* rule = leaf->parent; rule; rule = rule->parent)
    if (TrafficShape_Available(rule, view) > length) return rule;
  return nullptr;
}

// Tells whether the leaf could take the block at the view's moment, without changing anything. The
// admission-time searches call it many times.
bool TrafficShape_Admissible(const TSRule* leaf, int64_t length, View view) {
  return TrafficShape_OwnSuffices(leaf, length, view) || TrafficShape_FindLender(leaf, length, view);
}

// Takes amount from the children of rule other than spared, in proportion to what each can give.
void TrafficShape_Charge(TSRule* rule, int64_t amount, const TSRule* spared, View view) {
  // Nothing is charged for a zero amount, or, below, when no child other than spared has anything
  // to give.
  if (amount <= 0) return;
  std::vector<int64_t> available(rule->children.size(), 0);
  double total = 0;
  for (size_t i = 0; i < rule->children.size(); i++) {
    if (rule->children[i] == spared) continue;
    available[i] = TrafficShape_Available(rule->children[i], view);
    total += double(available[i]);
  }
  if (total <= 0) return;
  for (size_t i = 0; i < rule->children.size(); i++) {
    TSRule* child = rule->children[i];
    if (child == spared) continue;
    // Each child pays in proportion to its spare: with spares 3000 and 1000 and an amount of 2000,
    // they pay 1500 and 500. Shares are truncated, so the total charged can fall a few bytes short
    // of amount.
    int64_t share = int64_t(double(available[i]) / total * double(amount));
    // An inner child spreads its share over its own children the same way. spared is passed down
    // so that the requesting leaf is skipped at every depth.
    if (!TrafficShape_IsLeaf(child)) {
      TrafficShape_Charge(child, share, spared, view);
      continue;
    }
    child->tokens -= share;
    TrafficShape_Log(rule->shaper, 1, "TrafficShape '%s'\tBorrow\t'%s'\t%I64d\n", spared->id, child->id, amount);
  }
}

// Climbs from rule toward the root. Each level pays what it can spare and passes the remainder up.
// Example: amount 5000 with a parent spare of 3000 and a grandparent spare of 4000 charges 3000
// under the parent and 2000 under the grandparent. Whatever is still left above the root goes
// uncharged.
void TrafficShape_Borrow(TSRule* rule, int64_t amount, const TSRule* requester, View view) {
  for (; rule && amount > 0; rule = rule->parent) {
    int64_t available = TrafficShape_Available(rule, view);
    if (available >= amount) {
      TrafficShape_Charge(rule, amount, requester, view);
      return;
    }
    TrafficShape_Charge(rule, available, requester, view);
    amount -= available;
  }
}

// Admits or refuses one block for the leaf and books it. requested and largestRequest grow even on
// refusal, so a refused large block still raises the carry for later periods.
bool TrafficShape_AdmitAtLeaf(TrafficShape* shaper, TSRule* leaf, int length, View view) {
  leaf->requested += length;
  if (length > leaf->largestRequest) leaf->largestRequest = length;
  // On this path the leaf pays from its own tokens, and the whole length leaves them even when
  // only the ceiling had to be released.
  if (TrafficShape_OwnSuffices(leaf, length, view)) {
    leaf->tokens -= length;
    leaf->sent += length;
    shaper->allowedBytes += length;
    TrafficShape_Log(shaper, 0, "TrafficShape_InternalAllowSend leaf success '%s' Length %d\n", leaf->id, length);
    return true;
  }
  TSRule* lender = TrafficShape_FindLender(leaf, length, view);
  if (!lender) {
    TrafficShape_Log(shaper, 0, "TrafficShape_InternalAllowSend leaf fail '%s' Length %d\n", leaf->id, length);
    shaper->refusedBytes += length;
    return false;
  }
  // On the borrowing path, the leaf spends what it has released, clamped to between 0 and length,
  // and the ancestors' other leaves pay the rest. Example: length 3000 with 1200 released takes
  // 1200 from the leaf's tokens and borrows 1800.
  int64_t released = TrafficShape_Released(leaf, view);
  int64_t own = released < length ? released : length;
  if (own < 0) own = 0;
  leaf->tokens -= own;
  TrafficShape_Borrow(leaf->parent, length - own, leaf, view);
  leaf->sent += length;
  TrafficShape_Log(shaper, 0, "TrafficShape_InternalAllowSend borrow success '%s' '%s' Length %d\n", leaf->id, lender->id,
                   length);
  shaper->allowedBytes += length;
  return true;
}

// ---- Periods, windows and selection -----------------------------------------------------------

void TrafficShape_StartPeriods(TSRule* rule, int64_t periods) {
  // A leaf rolls its counters once and refills by all the periods at once. After a gap of several
  // periods, lastSent therefore holds everything sent since the previous start. An inner rule
  // holds no tokens, and its last-period counters are the sums over its children.
  if (TrafficShape_IsLeaf(rule)) {
    rule->lastSent = rule->sent;
    rule->lastRequested = rule->requested;
    rule->totalSent += rule->sent;
    rule->totalRequested += rule->requested;
    rule->sent = rule->requested = 0;
    rule->tokens = TrafficShape_Refilled(rule, periods);
    return;
  }
  rule->lastSent = rule->lastRequested = 0;
  for (TSRule* child : rule->children) {
    TrafficShape_StartPeriods(child, periods);
    rule->lastSent += child->lastSent;
    rule->lastRequested += child->lastRequested;
  }
}

// Only the two active roots start periods. Inactive sets keep their tokens and counters until they
// become active again.
void TrafficShape_StartActivePeriods(TrafficShape* shaper, int64_t periods) {
  for (TSRuleSet* set : shaper->active)
    if (set && !set->rules.empty()) TrafficShape_StartPeriods(set->rules[0], periods);
}

// A clock set through SetClockOfDay replaces the system minute. The double modulo maps a negative
// stamp into 0 to 1439, so -1 gives 1439.
int TrafficShape_MinuteOfDay(TrafficShape* shaper) {
  if (shaper->clockOfDay) return shaper->clockOfDay(shaper->clockContext);
  int32_t stamp = Time_NowMinuteStamp();
  return int(((stamp % MINUTES_PER_DAY) + MINUTES_PER_DAY) % MINUTES_PER_DAY);
}

// A start equal to the end is an empty window unless the set is all-day. Otherwise the window is
// [start, end): 08:00 to 17:00 covers minutes 480 to 1019, and 22:00 to 06:00 wraps past midnight,
// holding now >= 1320 or now < 360.
bool TrafficShape_InWindow(const TSRuleSet* set, int now) {
  if (set->allDay) return true;
  if (set->start == set->end) return false;
  if (set->end > set->start) return set->start <= now && now < set->end;
  return now >= set->start || now < set->end;
}

// For each direction, the first set in creation order whose window holds the current minute wins;
// if none does, the previous active set stays. A change drops every handle's cached rule for that
// direction, so the rule is found again by name in the new set.
void TrafficShape_SelectActive(TrafficShape* shaper) {
  int now = TrafficShape_MinuteOfDay(shaper);
  for (int direction = 0; direction < 2; direction++) {
    TSRuleSet* chosen = nullptr;
    for (TSRuleSet* set : shaper->sets)
      if (set->direction == direction && TrafficShape_InWindow(set, now)) {
        chosen = set;
        break;
      }
    if (!chosen || chosen == shaper->active[direction]) continue;
    shaper->active[direction] = chosen;
    for (TSHandle& handle : shaper->handles) handle.rule[direction] = nullptr;
  }
}

// A period starts now on both active roots.
void TrafficShape_BeginPeriod(TrafficShape* shaper) {
  TrafficShape_SelectActive(shaper);
  // Refills by one period and restarts the clock at 0, so release begins again from the burst.
  TrafficShape_StartActivePeriods(shaper, 1);
  shaper->periodClock = 0;
}

// Hours, a colon, minutes, as minutes after midnight.
int TrafficShape_ParseTime(const char* text) {
  int colon = Text_FindChar(text, ':');
  // Text without a colon means midnight.
  if (colon < 0) return 0;
  char hourText[16] = {};
  // Copies the hour digits before the colon, limited by the buffer's size.
  Text_Copy(hourText, text, colon + 1 < int(sizeof hourText) ? colon + 1 : int(sizeof hourText));
  int64_t hour = Text_ToInteger(hourText);
  int64_t minute = Text_ToInteger(text + colon + 1);
  // Hours 0 to 24 and minutes 0 to 60 are accepted, and the modulo wraps 24:00 to 0. So "22:30"
  // gives 1350. Values out of range also give 0, after a debug print.
  if (hour < 0 || hour > 24 || minute < 0 || minute > 60) {
    Debug_Print("Error parsing time '%s'\n", text);
    return 0;
  }
  return int((hour * 60 + minute) % MINUTES_PER_DAY);
}

// ---- Handles ----------------------------------------------------------------------------------

TSHandle* TrafficShape_HandleAt(TrafficShape* shaper, int handle) {
  // Handles are 1-based, so 0 and numbers past the end give null.
  if (handle < 1 || handle > int(shaper->handles.size())) return nullptr;
  return &shaper->handles[size_t(handle - 1)];
}

// The handle's rule in the direction's active set, found by name on first use.
TSRule* TrafficShape_HandleRule(TrafficShape* shaper, TSHandle* handle, int direction) {
  if (!handle) return nullptr;
  // The name is looked up only when nothing is cached. A missing rule is not cached, so it is
  // searched for again on each call.
  if (!handle->rule[direction]) handle->rule[direction] = TrafficShape_FindRule(shaper->active[direction], handle->name);
  return handle->rule[direction];
}

// The leaf that shapes a request, or null when the request passes unshaped (and uncounted).
TSRule* TrafficShape_ShapingLeaf(TrafficShape* shaper, int handle, int direction, int length) {
  // The block passes without touching any counter when shaping is disabled, when there is no
  // active set, when the handle's name is missing from the active set, or when the rule is
  // unregulated or not a leaf.
  if (!shaper->enabled || !shaper->active[direction]) return nullptr;
  TSRule* rule = TrafficShape_HandleRule(shaper, TrafficShape_HandleAt(shaper, handle), direction);
  if (!rule) {
    TrafficShape_Log(shaper, 0, "TrafficShape_AllowSend() Unable to find rule size [%d]\n", length);
    return nullptr;
  }
  return rule->regulated && TrafficShape_IsLeaf(rule) ? rule : nullptr;
}

bool TrafficShape_ValidDirection(int direction) {
  if (direction == TRAFFICSHAPE_OUTGOING || direction == TRAFFICSHAPE_INCOMING) return true;
  Debug_Print("TrafficShape unknown direction %d\n", direction);
  return false;
}

// ---- The status report ------------------------------------------------------------------------

// A line for both the shaping log and the debug log.
void TrafficShape_Report(TrafficShape* shaper, const char* format, ...) {
  char line[LOG_LINE_SIZE];
  va_list args;
  va_start(args, format);
  Text_FormatV(line, sizeof line, format, args);
  va_end(args);
  TrafficShape_WriteLog(shaper, line);
  Debug_PrintText(line);
}

// A leaf reports its tokens floored at 0; an inner rule reports the sum over its leaves, capped at
// its ceiling.
int64_t TrafficShape_ReportedTokens(const TSRule* rule) {
  if (TrafficShape_IsLeaf(rule)) return rule->tokens > 0 ? rule->tokens : 0;
  int64_t sum = 0;
  for (const TSRule* child : rule->children) sum += TrafficShape_ReportedTokens(child);
  return sum < rule->ceilingBytes ? sum : rule->ceilingBytes;
}

void TrafficShape_ReportRule(TrafficShape* shaper, const TSRule* rule, int depth, View view) {
  char indent[64] = {};
  for (int i = 0; i < depth && i < int(sizeof indent) - 1; i++) indent[i] = '\t';
  // Red when last period's traffic exceeded the ceiling, yellow when it exceeded the assured
  // amount, and green otherwise. The ratio, sent over requested, is shown only when something was
  // requested.
  const char* colour = rule->lastSent > rule->ceilingBytes ? "Red" : rule->lastSent > rule->assuredBytes ? "Yellow" : "Green";
  char ratio[32] = {};
  if (rule->lastRequested > 0)
    Text_Format(ratio, sizeof ratio, "-%.2f%%", double(rule->lastSent) / double(rule->lastRequested) * 100.0);
  TrafficShape_Report(shaper, "%sID '%s' CR/AR/PRIO(%I64d/%I64d/%d) CT/AT(%I64d/%I64d) Rate-%I64d/%I64d%s %I64d/%I64d M-%s%s\n",
                      indent, rule->id, rule->ceilingBytes, rule->assuredBytes, rule->priority,
                      TrafficShape_ReportedTokens(rule), TrafficShape_Available(rule, view), rule->lastSent,
                      rule->lastRequested, ratio, rule->totalSent, rule->totalRequested, colour,
                      rule->regulated ? "" : " Unregulated");
  for (const TSRule* child : rule->children) TrafficShape_ReportRule(shaper, child, depth + 1, view);
}

// Reports only when both logging and verbose are on. For each active set it writes a summary line
// with the shaper-wide byte counters, then the tree with one tab per depth, with Available read at
// the current moment.
void TrafficShape_ReportStatus(TrafficShape* shaper) {
  if (!shaper->logging || !shaper->verbose) return;
  View now{0, shaper->periodClock};
  for (int direction = 0; direction < 2; direction++) {
    TSRuleSet* set = shaper->active[direction];
    if (!set || set->rules.empty()) continue;
    const TSRule* root = set->rules[0];
    TrafficShape_Report(shaper, "'%s' Direction %s Rate %I64d/%I64d Bytes sent %I64d Bytes dropped %I64d\n", set->id,
                        direction == TRAFFICSHAPE_OUTGOING ? "Outgoing" : "Incoming", root->lastSent, root->lastRequested,
                        shaper->allowedBytes, shaper->refusedBytes);
    TrafficShape_ReportRule(shaper, root, 0, now);
  }
}

// ---- Rates ------------------------------------------------------------------------------------

int64_t TrafficShape_PercentOf(int64_t percent, int64_t bytes) { return (percent * bytes + 99) / 100; }

// Resets every rule's tokens to 0. The root takes its settings as bytes per second. Every other
// rule's ceiling and assured amount are a per cent of the root's ceiling, not of its parent's, and
// Normalise then aligns them with the parent.
void TrafficShape_ComputeOwn(TSRule* rule, int64_t rootCeiling) {
  rule->tokens = 0;
  if (!rule->parent) {
    rule->ceilingBytes = rule->ceilingSetting;
    rule->assuredBytes = rule->assuredSetting;
    rootCeiling = rule->ceilingBytes;
  } else {
    rule->ceilingBytes = TrafficShape_PercentOf(rule->ceilingSetting, rootCeiling);
    rule->assuredBytes = TrafficShape_PercentOf(rule->assuredSetting, rootCeiling);
  }
  for (TSRule* child : rule->children) TrafficShape_ComputeOwn(child, rootCeiling);
}

// Siblings' ceilings are shares of their parent's.
void TrafficShape_Normalise(TSRule* rule) {
  int64_t sum = 0;
  for (const TSRule* child : rule->children) sum += child->ceilingBytes;
  // Children are scaled, up or down, so that their ceilings sum to the parent's. Under a 100000
  // root, two children at 60 per cent first get 60000 each, and the scale 100000 / 120000 brings
  // them to 50000 each. Assured amounts scale by the same factor. Children whose ceilings are all
  // 0 stay as they are.
  double scale = sum > 0 ? double(rule->ceilingBytes) / double(sum) : 1.0;
  for (TSRule* child : rule->children) {
    child->ceilingBytes = int64_t(double(child->ceilingBytes) * scale);
    child->assuredBytes = int64_t(double(child->assuredBytes) * scale);
    TrafficShape_Normalise(child);
  }
}

// Works from the leaves up. An inner rule's assured amount becomes at least the sum of its
// children's and then no more than its own ceiling, and its priority becomes the lowest among its
// children.
void TrafficShape_GatherAssured(TSRule* rule) {
  if (TrafficShape_IsLeaf(rule)) return;
  int64_t assured = 0;
  for (TSRule* child : rule->children) {
    TrafficShape_GatherAssured(child);
    assured += child->assuredBytes;
    if (child->priority < rule->priority) rule->priority = child->priority;
  }
  if (assured > rule->assuredBytes) rule->assuredBytes = assured;
  if (rule->assuredBytes > rule->ceilingBytes) rule->assuredBytes = rule->ceilingBytes;
}

// ---- Admission times --------------------------------------------------------------------------

// The earliest fraction in [low, PERIOD_END] of the view's period at which the request is
// admissible, knowing that it is at PERIOD_END.
double TrafficShape_EarliestFraction(const TSRule* leaf, int64_t length, int64_t periods, double low) {
  double high = PERIOD_END;
  // Relies on admissibility not dropping as the fraction grows, since release only grows within a
  // period. About 14 halvings of a whole period reach DUE_PRECISION.
  while (high - low > DUE_PRECISION) {
    double middle = (low + high) / 2;
    if (TrafficShape_Admissible(leaf, length, View{periods, middle}))
      high = middle;
    else
      low = middle;
  }
  return high;
}

// Once every leaf of the set is full, further periods are all alike.
int64_t TrafficShape_SettledPeriods(const TSRuleSet* set) {
  int64_t periods = 1;
  for (const TSRule* rule : set->rules) {
    if (!TrafficShape_IsLeaf(rule) || rule->ceilingBytes <= 0) continue;
    int64_t missing = TrafficShape_Carry(rule) + rule->ceilingBytes - rule->tokens;
    int64_t fill = missing > 0 ? (missing + rule->ceilingBytes - 1) / rule->ceilingBytes + 1 : 1;
    if (fill > periods) periods = fill;
  }
  return periods < PERIODS_MAX ? periods : PERIODS_MAX;
}

// Seconds from the last tick until the request would be admitted; -1 when never.
double TrafficShape_SecondsUntilAdmitted(TrafficShape* shaper, const TSRule* leaf, TSRuleSet* set, int64_t length) {
  // now is the period fraction as of the last tick, so the result counts from that tick.
  double now = shaper->periodClock;
  if (TrafficShape_Admissible(leaf, length, View{0, now})) return 0;
  // When the block passes by the end of this period, the search stays within this period, starting
  // from now.
  if (TrafficShape_Admissible(leaf, length, View{0, PERIOD_END}))
    return TrafficShape_EarliestFraction(leaf, length, 0, now) - now;
  // Beyond the settled horizon nothing changes, so a block refused there is refused for good.
  int64_t high = TrafficShape_SettledPeriods(set);
  if (!TrafficShape_Admissible(leaf, length, View{high, PERIOD_END})) return -1;
  int64_t low = 0;  // not admissible within period low
  // Finds the first later period at whose end the block passes; low stays refused and high stays
  // admissible.
  while (high - low > 1) {
    int64_t middle = low + (high - low) / 2;
    if (TrafficShape_Admissible(leaf, length, View{middle, PERIOD_END}))
      high = middle;
    else
      low = middle;
  }
  // The rest of this period, plus the whole periods in between, plus the fraction into period
  // high, with each period one second as Tick counts it. Example: now 0.3, high 2 and a fraction
  // of 0.5 give 0.7 + 1 + 0.5 = 2.2 seconds.
  return (1.0 - now) + double(high - 1) + TrafficShape_EarliestFraction(leaf, length, high, 0);
}

bool TrafficShape_ValidPercent(int percent) {
  if (percent >= 0 && percent <= PERCENT_MAX) return true;
  Debug_Print("TrafficShape rate %d%% outside 0 to %d\n", percent, PERCENT_MAX);
  return false;
}

}  // namespace

// ---- Life -------------------------------------------------------------------------------------

int TrafficShape_Create(TrafficShape** shaper) {
  // The log path defaults to trafficshape.log in the debug log folder. The shaper starts disabled
  // and with no rule sets.
  CHECK_POINTER(shaper);
  TrafficShape* made = MEMORY_NEW(TrafficShape);
  Mutex_Create(&made->lock);
  char folder[FILE_NAME_SIZE] = {};
  Debug_GetLogFolder(folder, sizeof folder);
  Text_Format(made->logPath, sizeof made->logPath, "%strafficshape.log", folder);
  *shaper = made;
  return 1;
}

int TrafficShape_Destroy(TrafficShape** shaper) {
  CHECK_POINTER(shaper);
  if (!*shaper) return 1;
  TrafficShape* s = *shaper;
  CHECK_OBJECT(s, TrafficShape_Class);
  TrafficShape_ClearRuleSets(s);
  // Taking and releasing the lock waits for any thread still inside a locked call before the mutex
  // is destroyed.
  if (MUTEX_LOCK(s->lock))
    MUTEX_UNLOCK(s->lock);
  else
    Debug_Print("Unable to lock TrafficShape mutex\n");
  Mutex_Destroy(&s->lock);
  MEMORY_DELETE(*shaper);
  return 1;
}

// Exposes the mutex that AllowSend, Tick and the other locked calls take. The configuration calls
// shown here do not take it themselves.
int TrafficShape_Lock(TrafficShape* shaper) {
  CHECK_OBJECT(shaper, TrafficShape_Class);
  return MUTEX_LOCK(shaper->lock);
}

int TrafficShape_Unlock(TrafficShape* shaper) {
  CHECK_OBJECT(shaper, TrafficShape_Class);
  return MUTEX_UNLOCK(shaper->lock);
}

// ---- Time -------------------------------------------------------------------------------------

int TrafficShape_Tick(TrafficShape* shaper) {
  CHECK_OBJECT(shaper, TrafficShape_Class);
  // A disabled shaper neither advances its clocks nor records the tick.
  if (!shaper->enabled) return 1;
  MUTEX_LOCK(shaper->lock);
  TrafficShape_SelectActive(shaper);
  double now = Time_Seconds();
  // The first tick measures nothing, and a clock that went backwards counts as no time.
  double elapsed = shaper->ticked ? now - shaper->lastTick : 0;
  if (elapsed < 0) elapsed = 0;
  shaper->ticked = 1;
  shaper->lastTick = now;
  shaper->statusClock += elapsed;
  // Once per status interval it reports, clears the shaper-wide byte counters and keeps the
  // remainder of the interval.
  if (shaper->statusClock > shaper->statusInterval) {
    TrafficShape_ReportStatus(shaper);
    shaper->allowedBytes = shaper->refusedBytes = 0;
    shaper->statusClock = std::fmod(shaper->statusClock, shaper->statusInterval > 0 ? shaper->statusInterval : 1.0);
  }
  shaper->periodClock += elapsed;
  // All whole periods that passed start at once. A clock at 0.7 plus 2.5 elapsed seconds reaches
  // 3.2, which starts 3 periods and leaves 0.2.
  if (shaper->periodClock >= 1.0) {
    double whole = std::floor(shaper->periodClock);
    shaper->periodClock -= whole;
    TrafficShape_StartActivePeriods(shaper, whole < double(PERIODS_MAX) ? int64_t(whole) : PERIODS_MAX);
  }
  MUTEX_UNLOCK(shaper->lock);
  return 1;
}

// Forces a period start now, after reselecting the active sets, whatever the clock says.
int TrafficShape_NewPeriod(TrafficShape* shaper) {
  CHECK_OBJECT(shaper, TrafficShape_Class);
  if (!shaper->enabled) return 1;
  MUTEX_LOCK(shaper->lock);
  TrafficShape_BeginPeriod(shaper);
  MUTEX_UNLOCK(shaper->lock);
  return 1;
}

int TrafficShape_PrintStatus(TrafficShape* shaper) {
  CHECK_OBJECT(shaper, TrafficShape_Class);
  MUTEX_LOCK(shaper->lock);
  TrafficShape_ReportStatus(shaper);
  MUTEX_UNLOCK(shaper->lock);
  return 1;
}

// ---- Switches ---------------------------------------------------------------------------------

int TrafficShape_SetEnabled(TrafficShape* shaper, int flag) {
  // Enabling also selects the active sets and starts a fresh period with one refill.
  CHECK_OBJECT(shaper, TrafficShape_Class);
  shaper->enabled = flag ? 1 : 0;
  if (flag) TrafficShape_BeginPeriod(shaper);
  return 1;
}

int TrafficShape_SetLogging(TrafficShape* shaper, int flag) {
  CHECK_OBJECT(shaper, TrafficShape_Class);
  shaper->logging = flag ? 1 : 0;
  return 1;
}

int TrafficShape_SetVerbose(TrafficShape* shaper, int flag) {
  CHECK_OBJECT(shaper, TrafficShape_Class);
  shaper->verbose = flag ? 1 : 0;
  return 1;
}

int TrafficShape_SetAllowAssuredBorrow(TrafficShape* shaper, int flag) {
  CHECK_OBJECT(shaper, TrafficShape_Class);
  shaper->allowAssuredBorrow = flag ? 1 : 0;
  return 1;
}

int TrafficShape_SetStatusInterval(TrafficShape* shaper, double seconds) {
  CHECK_OBJECT(shaper, TrafficShape_Class);
  // The negated comparison also rejects NaN.
  if (!(seconds > 0)) {
    Debug_Print("TrafficShape status interval %.3f is not above 0\n", seconds);
    return 0;
  }
  shaper->statusInterval = seconds;
  return 1;
}

int TrafficShape_SetLogPath(TrafficShape* shaper, const char* path) {
  CHECK_OBJECT(shaper, TrafficShape_Class);
  CHECK_POINTER(path);
  // Fails with a debug print when Text_Copy reports that the path did not fit.
  if (Text_Copy(shaper->logPath, path, sizeof shaper->logPath)) return 1;
  Debug_Print("TrafficShape log path too long '%s'\n", path);
  return 0;
}

// A null clock returns to the system's minute stamp.
int TrafficShape_SetClockOfDay(TrafficShape* shaper, TrafficShapeClockOfDay clock, void* context) {
  CHECK_OBJECT(shaper, TrafficShape_Class);
  shaper->clockOfDay = clock;
  shaper->clockContext = context;
  return 1;
}

// ---- Rule sets --------------------------------------------------------------------------------

int TrafficShape_ClearRuleSets(TrafficShape* shaper) {
  // Frees every set and rule and forgets the active sets, but keeps the handles. Their cached
  // rules are nulled, so they rebind by name once new sets exist.
  CHECK_OBJECT(shaper, TrafficShape_Class);
  for (TSRuleSet*& set : shaper->sets) {
    TrafficShape_FreeRules(set);
    MEMORY_DELETE(set);
  }
  shaper->sets.clear();
  shaper->active[0] = shaper->active[1] = nullptr;
  for (TSHandle& handle : shaper->handles) handle.rule[0] = handle.rule[1] = nullptr;
  return 1;
}

// The new set is appended, and its place decides which set wins when several windows hold the same
// minute. It starts without rules, outgoing, and with the window from minute 0 to 1439 rather than
// all-day.
int TrafficShape_AddRuleSet(TrafficShape* shaper, const char* id, TSRuleSet** set) {
  CHECK_OBJECT(shaper, TrafficShape_Class);
  CHECK_POINTER(id);
  CHECK_POINTER(set);
  TSRuleSet* made = MEMORY_NEW(TSRuleSet);
  Text_Copy(made->id, id, sizeof made->id);
  shaper->sets.push_back(made);
  *set = made;
  return 1;
}

// Times that cannot be parsed or are out of range become 0, that is, midnight. Setting a span also
// clears all-day.
int TrafficShape_SetTimeSpan(TrafficShape* shaper, TSRuleSet* set, const char* start, const char* end) {
  CHECK_OBJECT(shaper, TrafficShape_Class);
  TrafficShape_CheckSet(set, __LINE__);
  CHECK_POINTER(start);
  CHECK_POINTER(end);
  set->start = TrafficShape_ParseTime(start);
  set->end = TrafficShape_ParseTime(end);
  set->allDay = false;
  return 1;
}

int TrafficShape_SetAllDay(TrafficShape* shaper, TSRuleSet* set) {
  CHECK_OBJECT(shaper, TrafficShape_Class);
  TrafficShape_CheckSet(set, __LINE__);
  set->allDay = true;
  return 1;
}

// Unknown text returns 0 and leaves *direction as it was.
int TrafficShape_ParseDirection(const char* text, int* direction) {
  CHECK_POINTER(text);
  CHECK_POINTER(direction);
  if (Text_CompareNoCase(text, "Outgoing") == 0) *direction = TRAFFICSHAPE_OUTGOING;
  else if (Text_CompareNoCase(text, "Incoming") == 0) *direction = TRAFFICSHAPE_INCOMING;
  else return 0;
  return 1;
}

int TrafficShape_SetDirection(TrafficShape* shaper, TSRuleSet* set, int direction) {
  CHECK_OBJECT(shaper, TrafficShape_Class);
  TrafficShape_CheckSet(set, __LINE__);
  if (!TrafficShape_ValidDirection(direction)) return 0;
  set->direction = direction;
  return 1;
}

// Unknown text sets *mode to -1 and returns 0.
int TrafficShape_ParsePriorityMode(const char* text, int* mode) {
  CHECK_POINTER(text);
  CHECK_POINTER(mode);
  if (Text_CompareNoCase(text, "Ignore") == 0) *mode = TRAFFICSHAPE_PRIORITYMODE_IGNORE;
  else if (Text_CompareNoCase(text, "Steal") == 0) *mode = TRAFFICSHAPE_PRIORITYMODE_STEAL;
  else *mode = -1;
  return *mode >= 0;
}

int TrafficShape_SetPriorityMode(TrafficShape* shaper, TSRuleSet* set, int mode) {
  CHECK_OBJECT(shaper, TrafficShape_Class);
  TrafficShape_CheckSet(set, __LINE__);
  if (mode != TRAFFICSHAPE_PRIORITYMODE_IGNORE && mode != TRAFFICSHAPE_PRIORITYMODE_STEAL) {
    Debug_Print("TrafficShape unknown priority mode %d\n", mode);
    return 0;
  }
  set->priorityMode = mode;
  return 1;
}

// Reselects first, so the answer follows the clock. Returns null and 0 when no set of the
// direction has been in its window since the sets were last cleared.
int TrafficShape_GetActiveRuleSet(TrafficShape* shaper, int direction, TSRuleSet** set) {
  CHECK_OBJECT(shaper, TrafficShape_Class);
  CHECK_POINTER(set);
  *set = nullptr;
  if (!TrafficShape_ValidDirection(direction)) return 0;
  TrafficShape_SelectActive(shaper);
  *set = shaper->active[direction];
  return *set != nullptr;
}

int TrafficShape_GetRuleSetId(TrafficShape* shaper, TSRuleSet* set, char* id, int size) {
  CHECK_OBJECT(shaper, TrafficShape_Class);
  TrafficShape_CheckSet(set, __LINE__);
  return Text_Copy(id, set->id, size);
}

// ---- Rules ------------------------------------------------------------------------------------

int TrafficShape_GetRootIndex(TrafficShape* shaper, TSRuleSet* set, int* index) {
  CHECK_OBJECT(shaper, TrafficShape_Class);
  TrafficShape_CheckSet(set, __LINE__);
  CHECK_POINTER(index);
  *index = set->rules.empty() ? 0 : 1;
  return *index;
}

int TrafficShape_GetRuleCount(TrafficShape* shaper, TSRuleSet* set) {
  CHECK_OBJECT(shaper, TrafficShape_Class);
  TrafficShape_CheckSet(set, __LINE__);
  return int(set->rules.size());
}

// Discards the set's existing tree and clears every handle's cached rules, which could point into
// it. The new root is index 1, with zero settings until its bandwidth is set.
int TrafficShape_CreateRoot(TrafficShape* shaper, TSRuleSet* set, const char* id, int* index) {
  CHECK_OBJECT(shaper, TrafficShape_Class);
  TrafficShape_CheckSet(set, __LINE__);
  CHECK_POINTER(id);
  CHECK_POINTER(index);
  TrafficShape_FreeRules(set);
  for (TSHandle& handle : shaper->handles) handle.rule[0] = handle.rule[1] = nullptr;
  TSRule* root = MEMORY_NEW(TSRule);
  root->shaper = shaper;
  Text_Copy(root->id, id, sizeof root->id);
  set->rules.push_back(root);
  *index = 1;
  return 1;
}

// A parent must already exist, so rules appear in the set parent before child. The new rule's
// index is its place in creation order and stays valid until CreateRoot replaces the tree.
int TrafficShape_AddRule(TrafficShape* shaper, TSRuleSet* set, int parent, const char* id, int* index) {
  CHECK_OBJECT(shaper, TrafficShape_Class);
  TrafficShape_CheckSet(set, __LINE__);
  CHECK_POINTER(id);
  CHECK_POINTER(index);
  *index = 0;
  if (parent < 1 || parent > int(set->rules.size())) {
    Debug_Print("Unable to find parent rule\n");
    return 0;
  }
  TSRule* rule = MEMORY_NEW(TSRule);
  rule->shaper = shaper;
  rule->parent = set->rules[size_t(parent - 1)];
  Text_Copy(rule->id, id, sizeof rule->id);
  rule->parent->children.push_back(rule);
  set->rules.push_back(rule);
  *index = int(set->rules.size());
  return 1;
}

// Any rule index is accepted, but ComputeOwn reads the setting as bytes only for the root. The
// derived bytes stay 0 until ComputeRates.
int TrafficShape_SetRootBandwidthBytes(TrafficShape* shaper, TSRuleSet* set, int index, int64_t bytes) {
  TSRule* rule = TrafficShape_CheckedRule(shaper, set, index, __LINE__);
  if (!rule) return 0;
  if (bytes < 0 || bytes > ROOT_BYTES_MAX) {
    Debug_Print("TrafficShape bandwidth %I64d bytes outside 0 to %I64d\n", bytes, ROOT_BYTES_MAX);
    return 0;
  }
  rule->ceilingSetting = bytes;
  rule->ceilingBytes = 0;
  return 1;
}

int TrafficShape_SetRootBandwidthKB(TrafficShape* shaper, TSRuleSet* set, int index, int64_t kilobytes) {
  // Values whose multiplication would overflow become -1, so the range check refuses them with its
  // message.
  int64_t bytes = kilobytes >= 0 && kilobytes <= ROOT_BYTES_MAX / 1024 ? kilobytes * 1024 : -1;
  return TrafficShape_SetRootBandwidthBytes(shaper, set, index, bytes);
}

int TrafficShape_SetCeilingRate(TrafficShape* shaper, TSRuleSet* set, int index, int percent) {
  TSRule* rule = TrafficShape_CheckedRule(shaper, set, index, __LINE__);
  // The setting takes effect only through ComputeRates. Until then the byte value is 0, which
  // leaves a leaf unable to send on its own.
  if (!rule || !TrafficShape_ValidPercent(percent)) return 0;
  rule->ceilingSetting = percent;
  rule->ceilingBytes = 0;
  return 1;
}

int TrafficShape_SetAssuredRate(TrafficShape* shaper, TSRuleSet* set, int index, int percent) {
  TSRule* rule = TrafficShape_CheckedRule(shaper, set, index, __LINE__);
  if (!rule || !TrafficShape_ValidPercent(percent)) return 0;
  rule->assuredSetting = percent;
  rule->assuredBytes = 0;
  return 1;
}

// Lower numbers spread upward through GatherAssured's minimum over the children.
int TrafficShape_SetPriority(TrafficShape* shaper, TSRuleSet* set, int index, int priority) {
  TSRule* rule = TrafficShape_CheckedRule(shaper, set, index, __LINE__);
  if (!rule) return 0;
  rule->priority = priority;
  return 1;
}

int TrafficShape_SetAllowBorrow(TrafficShape* shaper, TSRuleSet* set, int index, int flag) {
  TSRule* rule = TrafficShape_CheckedRule(shaper, set, index, __LINE__);
  if (!rule) return 0;
  rule->allowBorrow = flag ? 1 : 0;
  return 1;
}

// An unregulated leaf is not shaped: its blocks pass without being counted.
int TrafficShape_SetRegulated(TrafficShape* shaper, TSRuleSet* set, int index, int flag) {
  TSRule* rule = TrafficShape_CheckedRule(shaper, set, index, __LINE__);
  if (!rule) return 0;
  rule->regulated = flag ? 1 : 0;
  return 1;
}

// Reads the derived ceiling, which is 0 before ComputeRates or for an unknown index.
int TrafficShape_GetCeilingBytes(TrafficShape* shaper, TSRuleSet* set, int index, int64_t* bytes) {
  CHECK_OBJECT(shaper, TrafficShape_Class);
  TrafficShape_CheckSet(set, __LINE__);
  CHECK_POINTER(bytes);
  TSRule* rule = TrafficShape_RuleAt(set, index);
  *bytes = rule ? rule->ceilingBytes : 0;
  return rule != nullptr;
}

// Needs the tree and its settings to be in place. It also empties every rule's tokens, so the
// leaves start from nothing.
int TrafficShape_ComputeRates(TrafficShape* shaper, TSRuleSet* set) {
  CHECK_OBJECT(shaper, TrafficShape_Class);
  TrafficShape_CheckSet(set, __LINE__);
  if (set->rules.empty()) return 0;
  TSRule* root = set->rules[0];
  TrafficShape_ComputeOwn(root, 0);
  TrafficShape_Normalise(root);
  TrafficShape_GatherAssured(root);
  return 1;
}

// With several sets in the direction, every one's root takes the value, so that a throttle holds
// whichever window is active; the active set is left for the caller to compute, the others are
// computed here.
int TrafficShape_SetDefaultBandwidthBytes(TrafficShape* shaper, int direction, int64_t bytes) {
  CHECK_OBJECT(shaper, TrafficShape_Class);
  if (!TrafficShape_ValidDirection(direction)) return 0;
  TrafficShape_SelectActive(shaper);
  TSRuleSet* active = shaper->active[direction];
  if (!active || active->rules.empty()) {
    Debug_Print("TrafficShape_SetDefaultBandwidthBytes no active RuleSet with a root\n");
    return 0;
  }
  int count = 0;
  // The count only triggers a warning; the value is still written to the root of every set of the
  // direction.
  for (TSRuleSet* set : shaper->sets) count += set->direction == direction;
  if (count > 1)
    Debug_Print("TrafficShape_SetDefaultBandwidthBytes can only be used on simple trees with one ruleset / direction.  "
                "Use TrafficShape_SetRootBandwidthBytes() for more complex trees.\n");
  // Only the root, index 1, of each set changes.
  if (!TrafficShape_SetRootBandwidthBytes(shaper, active, 1, bytes)) return 0;
  for (TSRuleSet* set : shaper->sets) {
    if (set == active || set->direction != direction || set->rules.empty()) continue;
    TrafficShape_SetRootBandwidthBytes(shaper, set, 1, bytes);
    TrafficShape_ComputeRates(shaper, set);
  }
  return 1;
}

int TrafficShape_SetDefaultBandwidthKB(TrafficShape* shaper, int direction, int64_t kilobytes) {
  int64_t bytes = kilobytes >= 0 && kilobytes <= ROOT_BYTES_MAX / 1024 ? kilobytes * 1024 : -1;
  return TrafficShape_SetDefaultBandwidthBytes(shaper, direction, bytes);
}

// ---- Handles and admission --------------------------------------------------------------------

int TrafficShape_GetLookupHandleFromID(TrafficShape* shaper, int direction, const char* name, int* handle) {
  CHECK_OBJECT(shaper, TrafficShape_Class);
  CHECK_POINTER(name);
  CHECK_POINTER(handle);
  *handle = 0;
  // Only a leaf of the active set gets a handle. Handles are keyed by name alone, so the same name
  // asked for in the other direction returns the same number, with its rule resolved separately in
  // each direction.
  if (!TrafficShape_ValidDirection(direction)) return 0;
  MUTEX_LOCK(shaper->lock);
  TrafficShape_SelectActive(shaper);
  TSRuleSet* set = shaper->active[direction];
  TSRule* rule = set ? TrafficShape_FindRule(set, name) : nullptr;
  if (set && !rule) Debug_Print("TrafficShape unable to find class '%s' for RuleSet '%s'\n", name, set->id);
  if (rule && !TrafficShape_IsLeaf(rule)) Debug_Print("TrafficShape cannot bind class '%s' - is not a leaf\n", name);
  if (rule && TrafficShape_IsLeaf(rule)) {
    // An existing handle with the same name is reused; otherwise a new entry is appended and
    // numbered from 1.
    for (size_t i = 0; i < shaper->handles.size() && !*handle; i++)
      if (Text_Compare(shaper->handles[i].name, name) == 0) *handle = int(i + 1);
    if (!*handle) {
      TSHandle made{};
      Text_Copy(made.name, name, sizeof made.name);
      shaper->handles.push_back(made);
      *handle = int(shaper->handles.size());
    }
  }
  MUTEX_UNLOCK(shaper->lock);
  return *handle != 0;
}

int TrafficShape_AllowSend(TrafficShape* shaper, int handle, int direction, int length) {
  CHECK_OBJECT(shaper, TrafficShape_Class);
  // Empty blocks and unknown directions are let through.
  if (length <= 0) return 1;
  if (!TrafficShape_ValidDirection(direction)) return 1;
  MUTEX_LOCK(shaper->lock);
  TSRule* leaf = TrafficShape_ShapingLeaf(shaper, handle, direction, length);
  bool admitted = true;
  // Only shaped blocks are traced and counted on the handle. Admission reads the leaf at the
  // fraction of the period reached at the last tick.
  if (leaf) {
    char clock[64] = {};
    Text_FormatDuration(Time_Seconds(), DURATION_TRACE, clock, sizeof clock);
    TrafficShape_Log(shaper, 1, "TR,%s,%d,%s\n", leaf->id, length, clock);
    TSHandle* h = TrafficShape_HandleAt(shaper, handle);
    h->requested += length;
    admitted = TrafficShape_AdmitAtLeaf(shaper, leaf, length, View{0, shaper->periodClock});
    if (admitted) h->allowed += length;
  }
  MUTEX_UNLOCK(shaper->lock);
  return admitted ? 1 : 0;
}

int TrafficShape_NextAdmission(TrafficShape* shaper, int handle, int direction, int length, double* due) {
  CHECK_OBJECT(shaper, TrafficShape_Class);
  CHECK_POINTER(due);
  double now = Time_Seconds();
  *due = now;
  // Blocks that are empty, in an unknown direction, unshaped or admissible now are due at once.
  if (length <= 0 || !TrafficShape_ValidDirection(direction)) return 1;
  MUTEX_LOCK(shaper->lock);
  TSRule* leaf = TrafficShape_ShapingLeaf(shaper, handle, direction, length);
  if (leaf) {
    double wait = TrafficShape_SecondsUntilAdmitted(shaper, leaf, shaper->active[direction], length);
    // The wait counts from the last tick, as the period clock does. The block is due at TIME_NEVER
    // when no later period would admit it.
    double from = shaper->ticked ? shaper->lastTick : now;
    if (wait < 0) *due = TIME_NEVER;
    else if (wait > 0) *due = from + wait;
  }
  MUTEX_UNLOCK(shaper->lock);
  return 1;
}

// An unknown handle reports zeros and returns 0.
int TrafficShape_GetHandleCounters(TrafficShape* shaper, int handle, int64_t* allowed, int64_t* requested) {
  CHECK_OBJECT(shaper, TrafficShape_Class);
  CHECK_POINTER(allowed);
  CHECK_POINTER(requested);
  MUTEX_LOCK(shaper->lock);
  TSHandle* h = TrafficShape_HandleAt(shaper, handle);
  *allowed = h ? h->allowed : 0;
  *requested = h ? h->requested : 0;
  MUTEX_UNLOCK(shaper->lock);
  return h != nullptr;
}
