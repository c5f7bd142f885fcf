// Test support: running programs, temporary folders and free loopback ports.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qm::test {

// A program to run, made ready before the fork: the child of a process with threads may only
// make system calls until it runs the program. Another thread can hold the allocator's lock or
// the environment's at the fork, and a child that allocates waits for it for ever. The program
// gets this process's environment with `env` over it, and is looked for on its PATH as execvp
// would.
class Exec {
 public:
  Exec(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  // In the child: system calls only; exits 127 when the program cannot be run.
  [[noreturn]] void Run() const;

 private:
  static std::string find(const std::string& name, const std::string& path);

  std::vector<std::string> argv_, env_;
  std::string path_;
  std::vector<char*> argp_, envp_;
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs `argv` to completion with extra environment variables, feeding `input` on stdin.
RunResult RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
              const std::string& input = "", std::chrono::seconds timeout = std::chrono::seconds(60));

// Runs `argv` as RunProgram does, but in a process whose parent has ended before the program
// starts, as a step whose asker has gone: the system's first process adopts it, and its exit
// status is nobody's to take here. `adopted` is false (and nothing ran) when some other process
// above this one took it in.
struct OrphanRun {
  bool adopted = false;
  std::string out, err;
};
OrphanRun RunOrphaned(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                      std::chrono::seconds timeout = std::chrono::seconds(60));

// A child process that runs in the background; killed (SIGTERM, then SIGKILL) when destroyed.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
        const std::string& logPath = "");
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }
  bool Running();
  // Sends `sig` and waits for the exit; returns the status as Run does.
  int Stop(int sig = 15, std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  // Waits for the exit; -1 on time-out.
  int Wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// True once the process `pid` has ended (exited, whether or not it has been waited for); it
// need not be a child of this one.
bool ProcessEnded(pid_t pid);

// Kills (SIGKILL) every other process whose environment sets `name` to `value`, such as what a
// test started below a root of its own and left running; gives how many.
int KillProcessesWithEnv(const std::string& name, const std::string& value);

// A fresh folder under the temporary folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Every entry below `dir`, relative to it, sorted; empty when it cannot be read.
std::vector<std::string> ListTree(const std::string& dir);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// Waits until something accepts TCP connections on 127.0.0.1:port (or another IPv4 address).
bool WaitForPort(int port, std::chrono::milliseconds timeout);
bool WaitForPort(const std::string& address, int port, std::chrono::milliseconds timeout);

// The path of a program built by this tree (under the build folder's bin/).
std::string BuiltProgram(const std::string& name);

// The top of the source tree (for test data and scripts).
std::string SourceDir();

// While it lives, no file this process writes grows past `bytes`: a write beyond fails with
// EFBIG, as on a full disk, also for root, whom a folder's modes do not stop.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit before_{};
  void (*signalBefore_)(int) = nullptr;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
// Writes all of `data` to `fd` (a pipe to another process): false once a write fails, as when
// the reader has gone. The tests' own, since their support links none of the program's code.
bool WriteAll(int fd, std::string_view data);

}  // namespace qm::test
