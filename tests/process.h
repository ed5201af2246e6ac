// Real servers from Debian's packages, started on loopback by a test and stopped by it.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "corelib/socket.h"
#include "corelib/thread.h"

extern char** environ;

// A child process that lives as long as the object.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& arguments, const std::string& directory = "") {
    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  bool Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// A port on 127.0.0.1 that nothing listens on right now.
inline int FreeLoopbackPort() {
  Socket* socket = nullptr;
  Socket_Create(&socket);
  Socket_Open(socket, SOCKET_KIND_TCP);
  Socket_Bind(socket, ADDRESS_LOOPBACK, 0);
  IpAddress address{};
  int port = 0;
  Socket_GetLocalAddress(socket, &address, &port);
  Socket_Destroy(&socket);
  return port;
}

// Waits up to 10 s until a TCP connection to 127.0.0.1:port is accepted.
inline bool WaitForListener(int port) {
  for (int tries = 0; tries < 200; tries++) {
    Socket* socket = nullptr;
    Socket_Create(&socket);
    Socket_Open(socket, SOCKET_KIND_TCP);
    Socket_SetTimeouts(socket, 1000, 1000, 0);
    int connected = Socket_Connect(socket, ADDRESS_LOOPBACK, port);
    Socket_Destroy(&socket);
    if (connected) return true;
    Thread_Sleep(50);
  }
  return false;
}

inline bool Executable(const char* path) { return access(path, X_OK) == 0; }
