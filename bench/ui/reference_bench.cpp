// The viewer against a reference viewer on the same screen, each figure beside the other's from
// the same run. The host's screen is an Xvfb of 1920x1080 that both hosts share: the program's
// headless host and x11vnc. On a second Xvfb of 1920x1080 the viewers take turns, pinned to the
// same processors: the program's session window (the session_window program at its own size,
// 1280x800; for the quiet screen the whole viewer, `quillomar -connect`, main window and session
// window) and TigerVNC's viewer (connected through a small relay of ours that counts the
// frames it asks x11vnc for).
//  - Scrolling terminal: a full-screen xterm scrolling two lines every 33 ms. CPU time (user +
//    system, from /proc) of the viewer's process per frame shown, over the same span.
//  - Moving photo: a photo-like picture scrolling across the whole screen at 30 Hz; the same.
//  - Quiet screen: nothing moves; each viewer's share of a core and its wake-ups a second
//    (voluntary context switches of all its threads).
//  - First window: from starting the program to the first painted frame of its window (the
//    first pixels on the viewer's screen that are not its black), the main window against
//    glxgears, taken in turns.
// The load average is printed beside each figure; measure on a machine as quiet as can be.
//
// Run inside the test network namespace:
//   unshare --net -- scripts/netns-run build/bench/reference_bench
// QUILLOMAR_BENCH_VIEWER_CPUS (default 2,3) and QUILLOMAR_BENCH_HOST_CPUS (default 4,5,6,7) pin
// the viewers and the hosts; QUILLOMAR_BENCH_ROUNDS (default 3) is how many turns each side has;
// QUILLOMAR_BENCH_ONLY=terminal,photo,quiet,first runs some of the parts;
// QUILLOMAR_BENCH_PROGRAMS=DIR takes quillomar and session_window from DIR (an older build);
// QUILLOMAR_BENCH_PAUSE=N runs the program's viewer N seconds longer first, naming its process,
// for a profiler.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/cpu_time.h"
#include "common/session_rig.h"
#include "config/paths.h"
#include "platform/file_write.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/settings_file.h"

// X11 last: its macros clash with ordinary C++ names.
#include "common/scroller.h"
#include <X11/extensions/Xdamage.h>

using namespace qm;
using namespace std::chrono_literals;
using Clk = std::chrono::steady_clock;

namespace {

std::string env(const char* name, const char* fallback) {
  const char* v = getenv(name);
  return v && *v ? v : fallback;
}

double loadAverage() {
  std::ifstream f("/proc/loadavg");
  double l = 0;
  f >> l;
  return l;
}

// Voluntary context switches of every thread of `pid`: how often it went to sleep and woke.
long wakeups(pid_t pid) {
  long sum = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(dir + "/" + e->d_name + "/status");
      for (std::string line; std::getline(f, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) sum += std::stol(line.substr(24));
      }
    }
    closedir(d);
  }
  return sum;
}

std::string program(const std::string& name) {
  if (const char* dir = getenv("QUILLOMAR_BENCH_PROGRAMS")) return std::string(dir) + "/" + name;
  return test::BuiltProgram(name);
}

std::vector<std::string> pinned(const std::string& cpus, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"taskset", "-c", cpus});
  return argv;
}

// A relay between TigerVNC's viewer and x11vnc that counts the viewer's framebuffer update
// requests: without continuous updates (x11vnc has none) the viewer asks for the next frame
// once it has shown one, so the requests count the frames shown.
class CountingRelay {
 public:
  explicit CountingRelay(int target) : target_(target) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 4) != 0) return;
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CountingRelay() {
    stop_ = true;
    shutdown(listen_, SHUT_RDWR);
    close(listen_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  long Requests() const { return requests_.load(); }
  bool Lost() const { return lost_.load(); }

 private:
  void serve() {
    while (!stop_) {
      int c = accept(listen_, nullptr, nullptr);
      if (c < 0) return;
      int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(uint16_t(target_));
      if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(c);
        close(s);
        continue;
      }
      std::thread down([c, s] { pipe(s, c, nullptr); });
      pipe(c, s, this);
      shutdown(s, SHUT_RDWR);
      shutdown(c, SHUT_RDWR);
      down.join();
      close(c);
      close(s);
    }
  }
  static void pipe(int from, int to, CountingRelay* count) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      ssize_t n = read(from, buf.data(), buf.size());
      if (n <= 0) return;
      if (count) count->parse(buf.data(), size_t(n));
      if (platform::WriteAll(to, buf.data(), size_t(n), "")) return;
    }
  }
  // The viewer's side of RFB 3.8 with no security: the version (12 bytes), the security type
  // (1) and ClientInit (1), then messages.
  void parse(const uint8_t* p, size_t n) {
    pending_.insert(pending_.end(), p, p + n);
    size_t at = 0;
    if (!greeted_) {
      if (pending_.size() < 14) return;
      at = 14;
      greeted_ = true;
    }
    while (!lost_ && at < pending_.size()) {
      const uint8_t* m = pending_.data() + at;
      const size_t left = pending_.size() - at;
      size_t len = 0;
      auto need = [&](size_t k) { return left >= k; };
      switch (m[0]) {
        case 0: len = 20; break;                                                   // SetPixelFormat
        case 2: if (!need(4)) return; len = 4 + 4 * size_t((m[2] << 8) | m[3]); break;  // SetEncodings
        case 3: len = 10; break;                                                   // FramebufferUpdateRequest
        case 4: len = 8; break;                                                    // KeyEvent
        case 5: len = 6; break;                                                    // PointerEvent
        case 6: {                                                                   // ClientCutText
          if (!need(8)) return;
          int32_t l = int32_t(uint32_t(m[4]) << 24 | uint32_t(m[5]) << 16 | uint32_t(m[6]) << 8 | m[7]);
          len = 8 + size_t(l < 0 ? -int64_t(l) : l);
          break;
        }
        case 150: len = 10; break;                                                  // EnableContinuousUpdates
        case 248: if (!need(9)) return; len = 9 + m[8]; break;                      // ClientFence
        case 251: if (!need(8)) return; len = 8 + 16 * size_t(m[6]); break;         // SetDesktopSize
        default:
          lost_ = true;  // a message this relay does not know: the count stops
          return;
      }
      if (!need(len)) break;
      if (m[0] == 3) ++requests_;
      at += len;
    }
    pending_.erase(pending_.begin(), pending_.begin() + long(std::min(at, pending_.size())));
  }

  int target_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<uint8_t> pending_;
  bool greeted_ = false;
  std::atomic<long> requests_{0};
  std::atomic<bool> lost_{false};
};

// The newest "frames: applied A drawn D" line of the session window's log.
long windowFrames(const std::string& log) {
  static const std::regex re("frames: applied ([0-9]+) drawn ([0-9]+)");
  long last = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it) {
    last = std::stol((*it)[1]);
  }
  return last;
}

struct Span {
  double cpu = 0, seconds = 0;
  long frames = 0, wakes = 0;
  double load = 0;
  double msPerFrame() const { return frames > 0 ? cpu * 1000 / double(frames) : 0; }
};

// CPU, wake-ups and frames of `pid` over `length`, after `settle`.
template <class Frames>
Span measure(pid_t pid, Frames frames, std::chrono::seconds settle, std::chrono::seconds length) {
  std::this_thread::sleep_for(settle);
  Span s;
  const long f0 = frames();
  const double c0 = bench::CPUSeconds(pid);
  const long w0 = wakeups(pid);
  const auto t0 = Clk::now();
  std::this_thread::sleep_for(length);
  s.seconds = std::chrono::duration<double>(Clk::now() - t0).count();
  s.cpu = bench::CPUSeconds(pid) - c0;
  s.wakes = wakeups(pid) - w0;
  s.frames = frames() - f0;
  s.load = loadAverage();
  return s;
}

struct Setup {
  bench::SessionRig& rig;
  std::string id, password;
  int vncPort = 0;
  std::string viewerCpus;
};

Span runOurs(Setup& st, bool whole, std::chrono::seconds settle, std::chrono::seconds length) {
  const test::TempDir& dir = st.rig.dir;
  const std::string log = dir / "viewer.log";
  std::vector<std::string> argv;
  if (whole) {
    argv = {program("quillomar"), "-connect", st.id, "-password", st.password};
  } else {
    argv = {program("session_window"), st.rig.broker.TCPURL(), st.id, st.password, "Bench"};
  }
  test::Child viewer(pinned(st.viewerCpus, argv), {{"DISPLAY", st.rig.viewerX.display()}, {"QUILLOMAR_ROOT", st.rig.root}},
                     log);
  // Connected once a frame has been applied (the window's log) or the session's window shows.
  auto frames = [&] { return windowFrames(test::ReadFile(log)); };
  if (!whole && !test::Eventually([&] { return frames() > 0; }, 60s)) {
    std::fprintf(stderr, "the session window did not connect:\n%s\n", test::ReadFile(log).c_str());
    return {};
  }
  if (whole) std::this_thread::sleep_for(10s);  // connecting, the first frame, the first preview
  if (const char* pause = getenv("QUILLOMAR_BENCH_PAUSE")) {
    // For a profiler to look at the viewer meanwhile.
    std::printf("viewer %d: running for %s s before it is measured\n", int(viewer.pid()), pause);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(pause)));
  }
  Span s = measure(viewer.pid(), frames, settle, length);
  viewer.Stop(SIGTERM);
  return s;
}

Span runTiger(Setup& st, std::chrono::seconds settle, std::chrono::seconds length) {
  CountingRelay relay(st.vncPort);
  test::Child viewer(pinned(st.viewerCpus, {"vncviewer", "-SecurityTypes", "None", "-Log", "*:stderr:0",
                                            "127.0.0.1::" + std::to_string(relay.port())}),
                     {{"DISPLAY", st.rig.viewerX.display()}, {"HOME", st.rig.dir.path()}}, st.rig.dir / "vncviewer.log");
  if (!test::Eventually([&] { return relay.Requests() > 2; }, 30s)) {
    std::fprintf(stderr, "TigerVNC's viewer did not connect:\n%s\n", test::ReadFile(st.rig.dir / "vncviewer.log").c_str());
    return {};
  }
  Span s = measure(viewer.pid(), [&] { return relay.Requests(); }, settle, length);
  if (relay.Lost()) std::fprintf(stderr, "(the relay met a message it does not know: TigerVNC's frames are undercounted)\n");
  viewer.Stop(SIGTERM);
  return s;
}

// Rounds of both viewers in turn on a moving screen; prints each turn and the ratios.
void moving(Setup& st, const char* what, int rounds) {
  std::printf("%s: viewer CPU per frame shown, 20 s a turn\n", what);
  std::vector<double> ratios;
  for (int r = 0; r < rounds; r++) {
    const Span ours = runOurs(st, false, 5s, 20s);
    const Span ref = runTiger(st, 5s, 20s);
    std::printf("  turn %d: session window %5.2f ms (%ld frames, load %.1f) | TigerVNC viewer %5.2f ms (%ld frames, load %.1f)",
                r + 1, ours.msPerFrame(), ours.frames, ours.load, ref.msPerFrame(), ref.frames, ref.load);
    if (ref.msPerFrame() > 0) {
      ratios.push_back(ours.msPerFrame() / ref.msPerFrame());
      std::printf(" -> %.2fx", ratios.back());
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  if (!ratios.empty()) {
    std::sort(ratios.begin(), ratios.end());
    std::printf("  ratio: %.2f-%.2fx, median %.2fx\n", ratios.front(), ratios.back(), ratios[ratios.size() / 2]);
  }
}

void quiet(Setup& st, int rounds) {
  std::printf("quiet screen: the viewer process, 30 s a turn\n");
  for (int r = 0; r < rounds; r++) {
    const Span ours = runOurs(st, true, 5s, 30s);
    const Span ref = runTiger(st, 5s, 30s);
    std::printf("  turn %d: quillomar -connect %.2f%% of a core, %.1f wake-ups/s (load %.1f) | TigerVNC viewer %.2f%%, %.1f wake-ups/s (load %.1f)\n",
                r + 1, ours.cpu * 100 / ours.seconds, double(ours.wakes) / ours.seconds, ours.load,
                ref.cpu * 100 / ref.seconds, double(ref.wakes) / ref.seconds, ref.load);
    std::fflush(stdout);
  }
}

// Milliseconds from starting `argv` on `display` to the first pixels of a window on it that are
// not black; -1 when none came within 20 s.
double firstPaint(const std::string& display, const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& extra, const std::string& log) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return -1;
  int evBase = 0, errBase = 0;
  if (!XDamageQueryExtension(d, &evBase, &errBase)) {
    XCloseDisplay(d);
    return -1;
  }
  const Window root = DefaultRootWindow(d);
  Damage damage = XDamageCreate(d, root, XDamageReportNonEmpty);
  XSync(d, False);
  std::map<std::string, std::string> e = extra;
  e["DISPLAY"] = display;
  const auto t0 = Clk::now();
  test::Child child(argv, e, log);
  double ms = -1;
  // Where both windows lie (without a window manager they open at the top left).
  auto painted = [&] {
    XImage* img = XGetImage(d, root, 0, 0, 300, 300, AllPlanes, ZPixmap);
    if (!img) return false;
    bool any = false;
    for (int y = 0; y < 300 && !any; y += 3) {
      for (int x = 0; x < 300 && !any; x += 3) any = (XGetPixel(img, x, y) & 0xFFFFFF) != 0;
    }
    XDestroyImage(img);
    return any;
  };
  while (Clk::now() - t0 < 20s) {
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    if (!XPending(d)) poll(&p, 1, 50);
    bool damaged = false;
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == evBase + XDamageNotify) damaged = true;
    }
    if (!damaged) continue;
    XDamageSubtract(d, damage, None, None);
    if (painted()) {
      ms = std::chrono::duration<double, std::milli>(Clk::now() - t0).count();
      break;
    }
  }
  child.Stop(SIGTERM);
  XDamageDestroy(d, damage);
  XCloseDisplay(d);
  return ms;
}

void firstWindow(Setup& st, int rounds) {
  std::printf("first window: start to first painted frame, in turns\n");
  std::vector<double> ours, gears;
  const std::map<std::string, std::string> ourEnv = {{"QUILLOMAR_ROOT", st.rig.root}};
  for (int r = 0; r < rounds; r++) {
    const double a = firstPaint(st.rig.viewerX.display(), pinned(st.viewerCpus, {program("quillomar")}), ourEnv,
                                st.rig.dir / "first.log");
    std::this_thread::sleep_for(500ms);
    const double b = firstPaint(st.rig.viewerX.display(), pinned(st.viewerCpus, {"glxgears"}), {}, st.rig.dir / "gears.log");
    std::this_thread::sleep_for(500ms);
    std::printf("  turn %d: main window %.0f ms | glxgears %.0f ms (load %.1f)\n", r + 1, a, b, loadAverage());
    std::fflush(stdout);
    if (a > 0) ours.push_back(a);
    if (b > 0) gears.push_back(b);
  }
  if (ours.empty() || gears.empty()) return;
  std::sort(ours.begin(), ours.end());
  std::sort(gears.begin(), gears.end());
  const double mo = ours[ours.size() / 2], mg = gears[gears.size() / 2];
  std::printf("  median: main window %.0f ms (%.0f-%.0f), glxgears %.0f ms (%.0f-%.0f) -> %.2fx\n", mo, ours.front(),
              ours.back(), mg, gears.front(), gears.back(), mo / mg);
}

bool wanted(const std::string& part) {
  const std::string only = env("QUILLOMAR_BENCH_ONLY", "");
  return only.empty() || ("," + only + ",").find("," + part + ",") != std::string::npos;
}

}  // namespace

int main() {
  if (!bench::InTestNetns("reference_bench")) return 0;
  // The relay writes to sockets whose other end a stopped viewer may have closed first.
  signal(SIGPIPE, SIG_IGN);
  for (const char* tool : {"x11vnc", "vncviewer", "glxgears", "xterm", "taskset"}) {
    if (test::RunProgram({"sh", "-c", std::string("command -v ") + tool}).status != 0) {
      std::printf("reference_bench needs %s (scripts/install-deps); skipped\n", tool);
      return 0;
    }
  }
  bench::SessionRig rig;
  if (!rig.Ready({"host.json"})) return 1;
  // The viewer's own settings (the broker) and the installer dismissed, so the main window opens.
  auto user = config::DefaultPath();
  if (!user.ok() || !test::WriteLocalSettings(*user, rig.broker.TCPURL()).empty()) {
    std::fprintf(stderr, "cannot write the viewer's settings\n");
    return 1;
  }
  test::WriteFile(std::filesystem::path(*user).parent_path() / "no-setup", "");

  const std::string hostCpus = env("QUILLOMAR_BENCH_HOST_CPUS", "4,5,6,7");
  const int rounds = std::max(1, std::atoi(env("QUILLOMAR_BENCH_ROUNDS", "3").c_str()));
  auto started = rig.StartHost(program("quillomar"), "host.json");
  if (!started) return 1;
  const int vncPort = test::FreePort();
  test::Child x11vnc(pinned(hostCpus, {"x11vnc", "-display", rig.hostX.display(), "-rfbport", std::to_string(vncPort),
                                       "-localhost", "-nopw", "-forever", "-shared", "-quiet"}),
                     {{"HOME", rig.dir.path()}}, rig.dir / "x11vnc.log");
  if (!test::WaitForPort(vncPort, 20s)) {
    std::fprintf(stderr, "x11vnc did not start:\n%s\n", test::ReadFile(rig.dir / "x11vnc.log").c_str());
    return 1;
  }
  Setup st{rig, started->id, started->password, vncPort, env("QUILLOMAR_BENCH_VIEWER_CPUS", "2,3")};
  std::printf("viewers on processors %s, hosts on %s; load average at the start %.1f on %ld processors\n",
              st.viewerCpus.c_str(), hostCpus.c_str(), loadAverage(), sysconf(_SC_NPROCESSORS_ONLN));
  std::fflush(stdout);

  if (wanted("terminal")) {
    // Lines of text of every length, two of them every 33 ms, in a terminal over the whole screen.
    std::string text;
    for (int i = 0; i < 400; i++) {
      std::string line = std::to_string(i * 7919 % 100000) + "  ";
      const int words = 3 + (i * 37) % 40;
      for (int w = 0; w < words; w++) line += std::string("qwertyuiopasdfghjklzxcvbnm").substr(size_t((i + w) % 20), size_t(2 + (w * 5 + i) % 7)) + " ";
      text += line + "\n";
    }
    test::WriteFile(rig.dir / "lines.txt", text);
    const std::string loop = "while :; do while IFS= read -r a && IFS= read -r b; do printf '%s\\n%s\\n' \"$a\" \"$b\"; sleep 0.033; done < " +
                             (rig.dir / "lines.txt") + "; done";
    test::Child xterm(pinned(hostCpus, {"xterm", "-geometry", "320x83+0+0", "-e", "sh", "-c", loop}), rig.HostEnv(),
                      rig.dir / "xterm.log");
    std::this_thread::sleep_for(2s);
    moving(st, "scrolling full-screen terminal", rounds);
    xterm.Stop(SIGTERM);
  }
  if (wanted("photo")) {
    bench::Scroller scroll(rig.hostX.display(), 1920, 1080);
    if (scroll.ok()) {
      scroll.Start(30);
      moving(st, "moving photo (30 Hz)", rounds);
      scroll.Stop();
    }
  }
  if (wanted("quiet")) quiet(st, rounds);
  if (wanted("first")) firstWindow(st, std::max(rounds, 7));
  x11vnc.Stop(SIGTERM);
  started->process.Stop(SIGINT);
  return 0;
}
