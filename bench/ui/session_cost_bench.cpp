// What a session costs, each figure beside its reference from the same run. A host process
// (the program's headless host) shares an Xvfb of 1920x1080; a session window (the
// session_window program, 1280x800 on a second Xvfb, so the picture is drawn at 1280x720) and
// the probe (quillomar -probe) watch it at once, each in a process of its own.
//  - Moving picture: the host's whole screen scrolls at 30 Hz. CPU time (user + system, from
//    /proc) per frame applied, of the window's process and of the probe's, over the same span.
//  - Quiet screen: nothing changes on the host; the CPU the window's and the probe's processes
//    use, as a share of one core, and then the host's beside an idle xterm on the host's display.
//  - Memory: the resident size of both processes, and where the window's lies (its mappings
//    grouped by what they hold).
// CPU time is fairer than wall-clock time on a loaded machine; the load average is printed too.
//
// Run inside the test network namespace: unshare --net -- scripts/netns-run build/bench/session_cost_bench
// QUILLOMAR_BENCH_PROGRAMS=DIR takes quillomar and session_window from DIR (an older build).
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/cpu_time.h"
#include "common/session_rig.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/xclient.h"

// X11 last: its macros clash with ordinary C++ names.
#include "common/scroller.h"


using namespace qm;
using namespace std::chrono_literals;
using Clk = std::chrono::steady_clock;

namespace {

using bench::CPUSeconds;

std::string program(const std::string& name) {
  if (const char* dir = getenv("QUILLOMAR_BENCH_PROGRAMS")) return std::string(dir) + "/" + name;
  return test::BuiltProgram(name);
}

long statusKiB(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return 0;
}

double loadAverage() {
  std::ifstream f("/proc/loadavg");
  double l = 0;
  f >> l;
  return l;
}

// The resident KiB of a process's mappings, grouped by what they hold.
std::vector<std::pair<std::string, long>> residentByMapping(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> groups;
  std::string group;
  for (std::string line; std::getline(f, line);) {
    if (line.empty()) continue;
    if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) {
      // "start-end perms offset dev inode   path"
      std::istringstream in(line);
      std::string range, perms, offset, dev, inode, path;
      in >> range >> perms >> offset >> dev >> inode;
      std::getline(in, path);
      path.erase(0, path.find_first_not_of(' '));
      if (path.empty()) {
        group = "anonymous (heaps of threads, pictures, textures)";
      } else if (path == "[heap]") {
        group = "[heap] (the main arena)";
      } else if (path.rfind("[stack", 0) == 0) {
        group = "[stack]";
      } else if (path.find("SYSV") != std::string::npos || path.rfind("/SYSV", 0) == 0) {
        group = "shared memory (X images)";
      } else if (path[0] == '/') {
        std::string base = path.substr(path.rfind('/') + 1);
        if (base.find("LLVM") != std::string::npos) group = "libLLVM (the software renderer's compiler)";
        else if (base.find("gallium") != std::string::npos || path.find("/dri/") != std::string::npos)
          group = "Mesa's driver (llvmpipe)";
        else if (base.rfind("session_window", 0) == 0 || base.rfind("quillomar", 0) == 0)
          group = "the program itself";
        else if (base.find(".so") != std::string::npos)
          group = "other shared libraries";
        else
          group = "other files (" + base + ")";
      } else {
        group = path;
      }
      continue;
    }
    if (line.rfind("Rss:", 0) == 0) groups[group] += std::stol(line.substr(4));
  }
  std::vector<std::pair<std::string, long>> out(groups.begin(), groups.end());
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.second > b.second; });
  return out;
}

// The newest "frames: applied A drawn D" line of the window's log.
std::pair<long, long> windowFrames(const std::string& log) {
  static const std::regex re("frames: applied ([0-9]+) drawn ([0-9]+)");
  std::pair<long, long> last{0, 0};
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it) {
    last = {std::stol((*it)[1]), std::stol((*it)[2])};
  }
  return last;
}

// The probe's per-second lines ("  27 fps  ..."), summed from the `from`th line on: the frames
// applied over those seconds.
std::pair<double, int> probeFrames(const std::string& log, int from) {
  static const std::regex re("\n  ([0-9]+) fps  ");
  double sum = 0;
  int n = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it, ++n) {
    if (n >= from) sum += std::stod((*it)[1]);
  }
  return {sum, n};
}

int probeLines(const std::string& log) { return probeFrames(log, 0).second; }

}  // namespace

int main() {
  if (!bench::InTestNetns("session_cost_bench")) return 0;
  bench::SessionRig rig;
  if (!rig.Ready({"host.json", "probe.json"})) return 1;
  const test::TempDir& dir = rig.dir;
  const std::string& root = rig.root;
  bench::Scroller scroll(rig.hostX.display(), 1920, 1080);
  if (!scroll.ok()) {
    std::fprintf(stderr, "cannot draw on the host's screen through shared memory\n");
    return 1;
  }
  test::XClient painter(rig.hostX.display());
  painter.Fill(0, 0, 1920, 1080, 0x304050);
  auto started = rig.StartHost(program("quillomar"), "host.json");
  if (!started) return 1;
  test::Child& host = started->process;
  const std::string id = started->id, password = started->password;

  test::Child window({program("session_window"), rig.broker.TCPURL(), id, password, "Bench"},
                     {{"DISPLAY", rig.viewerX.display()}, {"QUILLOMAR_ROOT", root}}, dir / "window.log");
  test::Child probe({program("quillomar"), "-config", dir / "probe.json", "-probe", id, "-password", password, "-watch",
                     "600s"},
                    {{"QUILLOMAR_ROOT", root}}, dir / "probe.log");
  if (!test::Eventually([&] { return test::ReadFile(dir / "window.log").find("connected via") != std::string::npos; }, 60s) ||
      !test::Eventually([&] { return probeLines(test::ReadFile(dir / "probe.log")) >= 1; }, 60s)) {
    std::fprintf(stderr, "the viewers did not connect:\n%s\n%s\n", test::ReadFile(dir / "window.log").c_str(),
                 test::ReadFile(dir / "probe.log").c_str());
    return 1;
  }
  std::printf("load average at the start: %.1f on %ld processors\n", loadAverage(), sysconf(_SC_NPROCESSORS_ONLN));

  // Moving picture. QUILLOMAR_BENCH_PAUSE=N holds it for N seconds more first, with the
  // processes named, for a profiler to look at them.
  scroll.Start(30);
  std::this_thread::sleep_for(5s);
  if (const char* pause = getenv("QUILLOMAR_BENCH_PAUSE")) {
    std::printf("window %d, probe %d, host %d: moving for %s s\n", int(window.pid()), int(probe.pid()), int(host.pid()),
                pause);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(pause)));
  }
  const int probeFrom = probeLines(test::ReadFile(dir / "probe.log"));
  const auto w0 = windowFrames(test::ReadFile(dir / "window.log"));
  const double wc0 = CPUSeconds(window.pid()), pc0 = CPUSeconds(probe.pid()), hc0 = CPUSeconds(host.pid());
  const auto t0 = Clk::now();
  std::this_thread::sleep_for(20s);
  const double span = std::chrono::duration<double>(Clk::now() - t0).count();
  const double wc = CPUSeconds(window.pid()) - wc0, pc = CPUSeconds(probe.pid()) - pc0, hc = CPUSeconds(host.pid()) - hc0;
  const auto w1 = windowFrames(test::ReadFile(dir / "window.log"));
  const auto [probeSum, probeEnd] = probeFrames(test::ReadFile(dir / "probe.log"), probeFrom);
  const long wApplied = w1.first - w0.first, wDrawn = w1.second - w0.second;
  const long windowRSS = statusKiB(window.pid(), "VmRSS"), probeRSS = statusKiB(probe.pid(), "VmRSS");
  const auto mappings = residentByMapping(window.pid());
  const long windowThreads = statusKiB(window.pid(), "Threads"), probeThreads = statusKiB(probe.pid(), "Threads");
  const double movingLoad = loadAverage();
  scroll.Stop();

  std::printf("moving picture (host 1920x1080 scrolling at 30 Hz, window 1280x800), %.0f s, load average %.1f\n", span,
              movingLoad);
  std::printf("  session window: %ld frames applied (%.1f fps), %ld drawn, %.2f cores, %6.1f ms CPU per frame\n",
              wApplied, wApplied / span, wDrawn, wc / span, wApplied > 0 ? wc * 1000 / double(wApplied) : 0.0);
  std::printf("  probe:          %.0f frames applied (%.1f fps), %.2f cores, %6.1f ms CPU per frame\n", probeSum,
              probeSum / span, pc / span, probeSum > 0 ? pc * 1000 / probeSum : 0.0);
  if (wApplied > 0 && probeSum > 0 && pc > 0) {
    std::printf("  the window's CPU per frame is %.2fx the probe's\n", (wc / double(wApplied)) / (pc / probeSum));
  }
  std::printf("  (the host streaming to both: %.2f cores)\n", hc / span);
  std::printf("memory, resident: session window %.1f MiB (%ld threads), probe %.1f MiB (%ld threads)\n", windowRSS / 1024.0,
              windowThreads, probeRSS / 1024.0, probeThreads);
  for (const auto& [what, kib] : mappings) {
    if (kib >= 512) std::printf("  window: %-52s %7.1f MiB\n", what.c_str(), kib / 1024.0);
  }

  // Quiet screen: the window and the probe.
  std::this_thread::sleep_for(3s);
  if (const char* pause = getenv("QUILLOMAR_BENCH_PAUSE")) {
    std::printf("quiet for %s s\n", pause);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(pause)));
  }
  const double qw0 = CPUSeconds(window.pid()), qp0 = CPUSeconds(probe.pid());
  const auto q0 = Clk::now();
  std::this_thread::sleep_for(30s);
  const double qspan = std::chrono::duration<double>(Clk::now() - q0).count();
  const double qw = CPUSeconds(window.pid()) - qw0, qp = CPUSeconds(probe.pid()) - qp0;
  std::printf("quiet screen, %.0f s, load average %.1f\n", qspan, loadAverage());
  std::printf("  session window: %.3f s CPU, %.2f%% of a core\n", qw, qw * 100 / qspan);
  std::printf("  probe:          %.3f s CPU, %.2f%% of a core\n", qp, qp * 100 / qspan);

  // Quiet screen: the host with one viewer (the probe), beside an idle xterm on its display.
  window.Stop(SIGTERM);
  test::Child xterm({"xterm", "-geometry", "80x24+100+100"}, rig.HostEnv(), dir / "xterm.log");
  std::this_thread::sleep_for(3s);
  if (const char* pause = getenv("QUILLOMAR_BENCH_PAUSE")) {
    std::printf("host %d, xterm %d: quiet for %s s\n", int(host.pid()), int(xterm.pid()), pause);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(pause)));
  }
  const double h0 = CPUSeconds(host.pid()), x0 = CPUSeconds(xterm.pid());
  const auto hq0 = Clk::now();
  std::this_thread::sleep_for(30s);
  const double hspan = std::chrono::duration<double>(Clk::now() - hq0).count();
  const double hq = CPUSeconds(host.pid()) - h0, xq = CPUSeconds(xterm.pid()) - x0;
  std::printf("host on a quiet screen with one viewer, %.0f s, load average %.1f\n", hspan, loadAverage());
  std::printf("  host:       %.3f s CPU, %.2f%% of a core\n", hq, hq * 100 / hspan);
  std::printf("  idle xterm: %.3f s CPU, %.2f%% of a core\n", xq, xq * 100 / hspan);

  xterm.Stop(SIGTERM);
  probe.Stop(SIGTERM);
  host.Stop(SIGINT);
  return 0;
}
