/*
 * Keeps IPv4 allow and deny rules keyed by their address range and answers whether an address is
 * allowed. Adding rules only marks the lookup table stale under the filter's mutex; the next
 * IPFilter_Allow rebuilds it by sweeping the sorted rule boundaries into disjoint segments, each
 * pointing at the narrowest rule that covers it, then binary-searches those segments. Addresses in
 * no segment take the default verdict. Segments point into the rule map, so any change to the
 * rules must leave the table stale or cleared until it is rebuilt.
 */
#include "BASE/ipfilter.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <queue>
#include <utility>
#include <vector>

#include "BASE/tracked.h"
#include "corelib/debug.h"
#include "corelib/memory.h"
#include "corelib/text.h"
#include "corelib/thread.h"

static const char THIS_MODULE[] = "BASE/ipfilter";
DEBUG_CLASS(IPFilter_Class, "BASE/ipfilter");

namespace {

// One range as added; the bounds are 32-bit numbers, so comparing them follows address order, and
// the label is the one given when this range was first added.
struct Rule {
  int verdict;
  uint32_t start;
  uint32_t end;
  char label[IPFILTER_LABEL_SIZE];
};

// Addresses from start to end all take the verdict of one rule.
struct Segment {
  uint32_t start;
  uint32_t end;
  // Points into filter->rules; map nodes stay put when other rules are added, but clearing the map
  // would leave it dangling, so Clear empties the segments with it.
  const Rule* rule;
};

using Range = std::pair<uint32_t, uint32_t>;
using RuleMap = std::map<Range, Rule, std::less<Range>, TrackedAllocator<std::pair<const Range, Rule>>>;
using SegmentTable = std::vector<Segment, TrackedAllocator<Segment>>;

const char* VerdictText(int verdict) { return verdict ? "Allow" : "Deny"; }

}  // namespace

struct IPFilter {
  const char* classHandle = IPFilter_Class;
  // Guards the rules, segments, stale flag and default; FilterLock takes it around every read or
  // change of them.
  Mutex* mutex = nullptr;
  int defaultVerdict = IPFILTER_ALLOW;
  RuleMap rules;  // ascending by start, then by end
  SegmentTable segments;
  bool stale = false;  // the segments do not yet show the latest rules
};

namespace {

// Holds the filter's mutex for the enclosing scope, so every return path unlocks.
struct FilterLock {
  Mutex* mutex;
  explicit FilterLock(IPFilter* filter) : mutex(filter->mutex) { MUTEX_LOCK(mutex); }
  ~FilterLock() { MUTEX_UNLOCK(mutex); }
  FilterLock(const FilterLock&) = delete;
  FilterLock& operator=(const FilterLock&) = delete;
};

// Gives the address as a 32-bit integer so ranges compare numerically; value starts at 0 for the
// call to fill.
uint32_t Numeric(IpAddress address) {
  uint32_t value = 0;
  Address_ToHost32(address, &value);
  return value;
}

// Narrower rules first; among equally narrow ones the lower start.
struct Wider {
  bool operator()(const Rule* a, const Rule* b) const {
    uint32_t widthA = a->end - a->start, widthB = b->end - b->start;
    if (widthA != widthB) return widthA > widthB;
    return a->start > b->start;
  }
};

// A sweep over the rule boundaries: each piece between two boundaries takes the narrowest rule
// that holds it. Rules that ended stay in the heap until they reach its top.
void Rebuild(IPFilter* filter) {
  std::vector<uint32_t, TrackedAllocator<uint32_t>> points;
  for (const auto& [range, rule] : filter->rules) {
    points.push_back(rule.start);
    // A rule covers start..end, so its boundaries are start and end+1; end+1 is skipped for
    // UINT32_MAX because it would wrap to 0.
    if (rule.end != UINT32_MAX) points.push_back(rule.end + 1);
  }
  std::sort(points.begin(), points.end());
  // Duplicates removed so no piece is empty.
  points.erase(std::unique(points.begin(), points.end()), points.end());

  filter->segments.clear();
  std::priority_queue<const Rule*, std::vector<const Rule*, TrackedAllocator<const Rule*>>, Wider> active;
  auto next = filter->rules.begin();
  for (size_t i = 0; i < points.size(); i++) {
    uint32_t start = points[i];
    // Each piece runs to one before the next boundary; the last runs to the top of the address
    // space.
    uint32_t end = i + 1 < points.size() ? points[i + 1] - 1 : UINT32_MAX;
    // Rules come in ascending start order, so the iterator only moves forward and each rule is
    // pushed once, when the sweep reaches its start.
    for (; next != filter->rules.end() && next->second.start <= start; ++next) active.push(&next->second);
    while (!active.empty() && active.top()->end < start) active.pop();
    // A piece under no rule gets no segment, leaving a gap that Allow answers with the default.
    if (!active.empty()) filter->segments.push_back(Segment{start, end, active.top()});
  }
  filter->stale = false;
}

}  // namespace

int IPFilter_Create(IPFilter** filter) {
  CHECK_POINTER(filter);
  IPFilter* made = MEMORY_NEW(IPFilter);
  Mutex_Create(&made->mutex);
  *filter = made;
  return 1;
}

int IPFilter_Destroy(IPFilter** filter) {
  CHECK_POINTER(filter);
  if (!*filter) return 1;
  CHECK_OBJECT(*filter, IPFilter_Class);
  Mutex_Destroy(&(*filter)->mutex);
  MEMORY_DELETE(*filter);
  return 1;
}

int IPFilter_AddRule(IPFilter* filter, IpAddress start, IpAddress end, int verdict, const char* label) {
  CHECK_OBJECT(filter, IPFilter_Class);
  CHECK_POINTER(label);
  const uint8_t* s = start.octet;
  const uint8_t* e = end.octet;
  if (Numeric(start) > Numeric(end)) {
    Debug_Print("Filter range reversed - skipped [%d.%d.%d.%d to %d.%d.%d.%d] [%s]\n", s[0], s[1], s[2], s[3], e[0],
                e[1], e[2], e[3], label);
    return 0;
  }
  // The length must leave room for the terminator in the label array.
  if (Text_Length(label) >= IPFILTER_LABEL_SIZE) {
    Debug_Print("Filter label too long - skipped (%d characters)\n", Text_Length(label));
    return 0;
  }
  // Validation runs before the lock; only the map and the stale flag change under it.
  FilterLock hold(filter);
  Range range{Numeric(start), Numeric(end)};
  // try_emplace leaves an existing rule for the same range in place, so a repeat keeps its first
  // label and only its verdict is overwritten.
  auto [it, added] = filter->rules.try_emplace(range);
  Rule& rule = it->second;
  rule.verdict = verdict ? IPFILTER_ALLOW : IPFILTER_DENY;
  if (added) {
    rule.start = range.first;
    rule.end = range.second;
    Text_Copy(rule.label, label, IPFILTER_LABEL_SIZE);
  }
  // The segments are not rebuilt here; many adds cost one rebuild at the next lookup.
  filter->stale = true;
  return 1;
}

int IPFilter_Allow(IPFilter* filter, IpAddress address) {
  CHECK_OBJECT(filter, IPFilter_Class);
  FilterLock hold(filter);
  // Rebuilding under the lock keeps other lookups from seeing a half-built table.
  if (filter->stale) Rebuild(filter);
  uint32_t value = Numeric(address);
  const SegmentTable& table = filter->segments;
  // The first segment starting above the address is found; only the one before it can hold the
  // address, as segments are sorted and disjoint. Example: with segments 10-14, 15-16, 17-20,
  // address 16 finds holder 15-16, while 25 finds holder 17-20 and, being above 20, gets the
  // default.
  auto after = std::upper_bound(table.begin(), table.end(), value,
                                [](uint32_t v, const Segment& segment) { return v < segment.start; });
  // The address lies below every segment.
  if (after == table.begin()) return filter->defaultVerdict;
  const Segment& holder = *std::prev(after);
  return value <= holder.end ? holder.rule->verdict : filter->defaultVerdict;
}

int IPFilter_SetDefault(IPFilter* filter, int verdict) {
  CHECK_OBJECT(filter, IPFilter_Class);
  FilterLock hold(filter);
  filter->defaultVerdict = verdict ? IPFILTER_ALLOW : IPFILTER_DENY;
  return 1;
}

int IPFilter_DenyLocalAddresses(IPFilter* filter) {
  CHECK_OBJECT(filter, IPFilter_Class);
  IpAddress local;
  // AddRule takes the lock itself for each address; its result is not checked, and the loop ends
  // when Address_GetLocal returns 0.
  for (int index = 0; Address_GetLocal(index, &local); index++)
    IPFilter_AddRule(filter, local, local, IPFILTER_DENY, "Local IP");
  return 1;
}

int IPFilter_Count(IPFilter* filter) {
  CHECK_OBJECT(filter, IPFilter_Class);
  FilterLock hold(filter);
  return int(filter->rules.size());
}

int IPFilter_Print(IPFilter* filter) {
  CHECK_OBJECT(filter, IPFilter_Class);
  FilterLock hold(filter);
  for (const auto& [range, rule] : filter->rules) {
    IpAddress s = Address_FromHost32(rule.start), e = Address_FromHost32(rule.end);
    Debug_Print("Filter [%d.%d.%d.%d to %d.%d.%d.%d] [%s] [%s]\n", s.octet[0], s.octet[1], s.octet[2], s.octet[3],
                e.octet[0], e.octet[1], e.octet[2], e.octet[3], VerdictText(rule.verdict), rule.label);
  }
  return 1;
}

int IPFilter_Clear(IPFilter* filter) {
  CHECK_OBJECT(filter, IPFilter_Class);
  FilterLock hold(filter);
  filter->rules.clear();
  filter->segments.clear();
  // Empty rules and empty segments agree, so no rebuild is pending; the default verdict is kept.
  filter->stale = false;
  return 1;
}
