// Platform stop requests: the interrupt and terminate signals a user or the system sends.
#pragma once

// From now on the first interrupt or terminate signal is only recorded (a second one of the same
// kind ends the process at once), and a write to a closed pipe fails instead of ending the process.
int Os_CatchStopSignals();
// The signal number of the first stop request caught, 0 while there is none.
int Os_GetStopSignal();
