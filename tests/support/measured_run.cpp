#include "support/measured_run.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "support/process.h"

namespace qm::test {

MeasuredRun RunMeasured(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // Everything the child needs is made before the fork.
  const std::string measurer = BuiltProgram("measure_child");
  std::vector<char*> args, vars;
  args.push_back(const_cast<char*>(measurer.c_str()));
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto name = [](std::string_view e) { return e.substr(0, e.find('=')); };
  for (char** e = environ; *e; ++e) {
    if (std::none_of(env.begin(), env.end(), [&](const std::string& mine) { return name(mine) == name(*e); })) {
      vars.push_back(*e);
    }
  }
  for (const auto& e : env) vars.push_back(const_cast<char*>(e.c_str()));
  vars.push_back(nullptr);

  MeasuredRun r;
  int p[2], q[2];  // the program's output; the peak that measure_child reports
  if (pipe2(p, O_CLOEXEC) != 0) return r;
  if (pipe2(q, O_CLOEXEC) != 0) {
    close(p[0]);
    close(p[1]);
    return r;
  }
  auto started = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);  // dup2 clears close-on-exec on the copies
    dup2(q[1], 3);
    execve(args[0], args.data(), vars.data());
    _exit(127);
  }
  close(p[1]);
  close(q[1]);
  if (pid < 0) {
    close(p[0]);
    close(q[0]);
    return r;
  }
  char buf[65536];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  std::string peak;
  while ((n = read(q[0], buf, sizeof buf)) > 0) peak.append(buf, static_cast<size_t>(n));
  close(q[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  r.peakKiB = peak.empty() ? -1 : std::strtol(peak.c_str(), nullptr, 10);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

}  // namespace qm::test
