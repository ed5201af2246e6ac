// Platform limits of the process.
#pragma once
#include <cstdint>

// Raises the soft limit of open handles (sockets and files) to the hard limit, so that the
// engine may hold as many connections as the system lets this process have. *limit gets the soft
// limit in force afterwards (-1 when there is none). 0 when the limits cannot be read or set.
int Os_RaiseHandleLimit(int64_t* limit);
