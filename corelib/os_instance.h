// Platform single-instance guard: an advisory lock on a file, held for the life of the process.
#pragma once

// Takes an exclusive lock on the file at path (created when missing) without waiting. *taken 1:
// this process holds it (again, on a later call), until it ends; the open file is not passed to
// programs it starts. *taken 0: another process holds it. 0 when the file cannot be opened or
// locked, with Os_LastError (os_process.h) set.
int Os_InstanceLock(const char* path, int* taken);
