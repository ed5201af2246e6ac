// libFuzzer target: the traffic-shaping configuration read from a settings document. Whatever the
// document holds, the configuration returns, leaves no tracked memory behind, and the shaper it
// built answers for every class it bound: admission, admission times, a root bandwidth and a status.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "BASE/base.h"
#include "BASE/content.h"
#include "BASE/trafshap.h"
#include "SHARED/tshapecfg.h"
#include "corelib/debug.h"
#include "corelib/xml.h"
#include "tests/fuzz/fuzz_file.h"

namespace {

const char kTarget[] = "tshapecfg";
char gShapeLog[128];
int gMinute = 0;

void Require(bool condition, const char* what) {
  if (!condition) FuzzFile_Fail(kTarget, what);
}

// Web seed identifiers the seeds name most often.
const char* const kWebSeeds[] = {"web", "a", "b", "s", "http://127.0.0.1/data"};

void Exercise(TrafficShape* shaper, int handle) {
  for (int direction : {TRAFFICSHAPE_OUTGOING, TRAFFICSHAPE_INCOMING}) {
    for (int length : {1, 16384, 131072}) {
      int admitted = TrafficShape_AllowSend(shaper, handle, direction, length);
      Require(admitted == 0 || admitted == 1, "admission neither 0 nor 1");
      double due = 0;
      TrafficShape_NextAdmission(shaper, handle, direction, length, &due);
    }
  }
  int64_t allowed = -1, requested = -1;
  TrafficShape_GetHandleCounters(shaper, handle, &allowed, &requested);
  Require(allowed >= 0 && requested >= allowed, "handle counters out of order");
}

// As the user's throttles do: a root bandwidth on each direction's active set, rates recomputed.
void Throttle(TrafficShape* shaper) {
  TrafficShape_Lock(shaper);
  for (int direction : {TRAFFICSHAPE_OUTGOING, TRAFFICSHAPE_INCOMING}) {
    TSRuleSet* set = nullptr;
    if (TrafficShape_GetActiveRuleSet(shaper, direction, &set) && TrafficShape_SetDefaultBandwidthKB(shaper, direction, 64))
      TrafficShape_ComputeRates(shaper, set);
  }
  TrafficShape_Unlock(shaper);
  TrafficShape_NewPeriod(shaper);
  TrafficShape_PrintStatus(shaper);
}

void CheckShaper(Base* base) {
  TrafficShape* shaper = Base_GetTrafficShape(base);
  Require(shaper != nullptr, "the base has no shaper of its own after a document was read");
  int handle = 0;
  for (int direction : {TRAFFICSHAPE_OUTGOING, TRAFFICSHAPE_INCOMING}) {
    if (Base_GetShapeHandle(base, BASE_SHAPE_PEER, direction, nullptr, &handle)) Exercise(shaper, handle);
    for (const char* id : kWebSeeds)
      if (Base_GetShapeHandle(base, BASE_SHAPE_WEBSEED, direction, id, &handle)) Exercise(shaper, handle);
  }
  TrafficShape_Tick(shaper);
  Throttle(shaper);
  if (Base_GetShapeHandle(base, BASE_SHAPE_PEER, TRAFFICSHAPE_OUTGOING, nullptr, &handle)) Exercise(shaper, handle);
}

}  // namespace

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzFile_Start(kTarget, "xml");
  Debug_Configure(nullptr, 0);
  std::snprintf(gShapeLog, sizeof gShapeLog, "/tmp/plaveth-%s-fuzz-%d.log", kTarget, int(getpid()));
  std::atexit([] { unlink(gShapeLog); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzMemoryMark before = FuzzFile_MarkMemory();
  {
    std::string text(reinterpret_cast<const char*>(data), size);
    gMinute = int(size % 1440);  // the time of day moves with the input, so windows open and close
    Base* base = nullptr;
    Base_Create(&base);
    Content_SetSource(Base_GetContent(base), SOURCE_URL, "http://127.0.0.1/files/Movie.torrent");
    Base_CreateTrafficShape(base);
    TrafficShape* shaper = Base_GetTrafficShape(base);
    TrafficShape_SetLogPath(shaper, gShapeLog);
    TrafficShape_SetClockOfDay(shaper, [](void*) { return gMinute; }, nullptr);
    Xml* settings = nullptr;
    Xml_Create(&settings);
    Xml_Parse(settings, text.c_str());
    int result = Torrent_ConfigureTrafficShape(settings, base, "");
    Require(result == 0 || result == 1, "configuration neither 0 nor 1");
    CheckShaper(base);
    Xml_Destroy(&settings);
    Base_Destroy(&base);
  }
  FuzzFile_CheckMemory(kTarget, before);
  return 0;
}
