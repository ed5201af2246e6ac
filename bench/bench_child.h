// A reference implementation timed in a child process, driven line by line: each request written to its
// standard input is answered by one number on its standard output.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

struct BenchChild {
  FILE* requests = nullptr;
  FILE* answers = nullptr;
  pid_t pid = -1;
};

// Starts program with its arguments (argv[0] is the program), with variable set to value when given.
inline bool BenchChild_Start(BenchChild* child, char* const argv[], const char* variable, const char* value) {
  signal(SIGPIPE, SIG_IGN);  // a child that ended fails the next request instead of ending the benchmark
  int toChild[2], fromChild[2];
  // Close-on-exec, so that a later child does not hold this one's pipes open.
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return false;
  child->pid = fork();
  if (child->pid < 0) return false;
  if (child->pid == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    close(toChild[1]);
    close(fromChild[0]);
    if (variable) setenv(variable, value, 1);
    execv(argv[0], argv);
    _exit(127);
  }
  close(toChild[0]);
  close(fromChild[1]);
  child->requests = fdopen(toChild[1], "w");
  child->answers = fdopen(fromChild[0], "r");
  return child->requests && child->answers;
}

inline bool BenchChild_Ask(BenchChild* child, const char* request, double* answer) {
  if (!child->requests) return false;
  std::fprintf(child->requests, "%s\n", request);
  std::fflush(child->requests);
  return std::fscanf(child->answers, "%lf", answer) == 1;
}

inline void BenchChild_Stop(BenchChild* child) {
  if (child->requests) std::fclose(child->requests);
  if (child->answers) std::fclose(child->answers);
  if (child->pid > 0) waitpid(child->pid, nullptr, 0);
  *child = BenchChild{};
}
