#include "support/measured_run.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>

#include "support/process.h"

namespace qm::test {

MeasuredRun RunMeasured(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<std::string> args = {BuiltProgram("measure_child")};
  args.insert(args.end(), argv.begin(), argv.end());
  std::map<std::string, std::string> vars;
  for (const auto& e : env) {
    const size_t eq = e.find('=');
    vars[e.substr(0, eq)] = eq == std::string::npos ? "" : e.substr(eq + 1);
  }
  const Exec exec(args, vars);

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
    exec.Run();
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
