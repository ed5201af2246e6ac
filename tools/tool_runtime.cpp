#include "tools/tool_runtime.h"

#include "corelib/debug.h"
#include "corelib/memory.h"

int ToolRuntime_Start(const char* logName, const char* debugWords) {
  Memory_SetTracking(1);
  Memory_Init(MEMORY_MAXIMUM);
  return TalvCore_Init(logName, Debug_ParseOptions(debugWords) | DEBUG_ERRORLOG);
}

int ToolRuntime_Stop() {
  Memory_Remove();
  TalvCore_Remove();
  return 1;
}
