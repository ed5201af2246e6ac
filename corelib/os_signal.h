// Platform stop requests: the interrupt and terminate signals a user or the system sends.
#pragma once

// From now on the first interrupt or terminate signal is only recorded (a second one of either
// kind ends the process at once), and a write to a closed pipe fails instead of ending the process.
int Os_CatchStopSignals();
// The signal number of the first stop request caught, 0 while there is none.
int Os_GetStopSignal();
// For the platform layer's blocking waits: a descriptor that becomes readable, and stays so, once a
// stop request is caught; -1 before Os_CatchStopSignals.
int Os_GetStopDescriptor();
