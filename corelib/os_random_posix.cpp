/*
 * Fills the buffer by calling getrandom until every byte arrives, retrying signal interruptions
 * and returning 0 on any other failure.
 */
#include "corelib/os_random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

int Os_SecureRandom(void* bytes, int length) {
  auto* out = static_cast<uint8_t*>(bytes);
  for (int done = 0; done < length;) {
    ssize_t got = getrandom(out + done, size_t(length - done), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return 0;
    done += int(got);
  }
  return 1;
}
