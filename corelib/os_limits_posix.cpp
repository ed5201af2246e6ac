// POSIX process limits behind os_limits.h.
#include "corelib/os_limits.h"

#include <sys/resource.h>

int Os_RaiseHandleLimit(int64_t* limit) {
  *limit = 0;
  rlimit now{};
  if (getrlimit(RLIMIT_NOFILE, &now) != 0) return 0;
  if (now.rlim_cur != now.rlim_max) {
    rlimit raised = now;
    raised.rlim_cur = now.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      *limit = now.rlim_cur == RLIM_INFINITY ? -1 : int64_t(now.rlim_cur);
      return 0;
    }
    now = raised;
  }
  *limit = now.rlim_cur == RLIM_INFINITY ? -1 : int64_t(now.rlim_cur);
  return 1;
}
