// Platform secure random generator: bytes that no observer can predict.
#pragma once

// Fills length bytes; 0 when the system cannot give them.
int Os_SecureRandom(void* bytes, int length);
