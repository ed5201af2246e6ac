#include "corelib/os_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>

namespace {

std::mutex heldLock;
std::set<std::string> held;  // paths locked by this process; their files stay open

}  // namespace

int Os_InstanceLock(const char* path, int* taken) {
  *taken = 0;
  std::lock_guard<std::mutex> guard(heldLock);
  if (held.count(path)) {
    *taken = 1;
    return 1;
  }
  int handle = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (handle < 0) return 0;
  if (flock(handle, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    close(handle);
    errno = error;
    return error == EWOULDBLOCK ? 1 : 0;
  }
  held.insert(path);
  *taken = 1;
  return 1;
}
