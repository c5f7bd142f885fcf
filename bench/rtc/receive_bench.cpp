// The session's receive path alone: a data channel between two processes over the test
// network namespace's veth pair, the sender streaming tile-sized messages the way a host
// streams frames, the receiver reading them with one Recv loop as the viewer's session does
// (and acknowledging each frame). What the receiving process pays: messages per second, its
// wake-ups (voluntary context switches, of the reader thread and of all its threads) per
// message, and its CPU time per message; and then, with nothing sent for a while, its wake-ups
// per second on the quiet connection.
//
//   unshare --net -- scripts/netns-run build/bench/rtc/receive_bench
//
// QUILLOMAR_BENCH_RECEIVER_CPUS and QUILLOMAR_BENCH_SENDER_CPUS (lists such as "2,3") pin the
// two processes.
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/file_write.h"
#include "rtc/peer.h"

using namespace qm;
using namespace std::chrono_literals;
using Clk = std::chrono::steady_clock;

namespace {

constexpr size_t kTileBytes = 5000;   // a 128x128 JPEG tile of text, about
constexpr int kTilesPerFrame = 30;
constexpr int kFps = 30;
constexpr auto kFramesFor = 10s;
constexpr auto kFlatOutFor = 5s;
constexpr auto kQuietFor = 10s;

// Message kinds of this bench (the first byte, as the session's types are).
constexpr uint8_t kBegin = 2, kTile = 3, kEnd = 4, kAck = 17, kPhase = 0xF0;

void pin(const char* var) {
  const char* list = getenv(var);
  if (!list || !*list) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const char* p = list; *p;) {
    char* end = nullptr;
    long c = strtol(p, &end, 10);
    if (end == p) break;
    CPU_SET(int(c), &set);
    p = *end ? end + 1 : end;
  }
  sched_setaffinity(0, sizeof set, &set);
}

long switchesOf(const std::string& statusPath, const char* key) {
  std::ifstream f(statusPath);
  const std::string want = std::string(key) + ":";
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(want, 0) == 0) return std::stol(line.substr(want.size()));
  }
  return 0;
}

// Voluntary context switches of every thread of this process (threads that ended are not counted).
long processWakeups() {
  long sum = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      sum += switchesOf(std::string("/proc/self/task/") + e->d_name + "/status", "voluntary_ctxt_switches");
    }
    closedir(d);
  }
  return sum;
}

long threadWakeups() { return switchesOf("/proc/thread-self/status", "voluntary_ctxt_switches"); }

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double loadAverage() {
  std::ifstream f("/proc/loadavg");
  double l = 0;
  f >> l;
  return l;
}

bool writeAll(int fd, const std::string& s) {
  uint32_t n = uint32_t(s.size());
  if (write(fd, &n, 4) != 4) return false;
  return !platform::WriteAll(fd, s, "");
}

bool readAll(int fd, std::string* s) {
  uint32_t n = 0;
  if (read(fd, &n, 4) != 4) return false;
  s->resize(n);
  size_t off = 0;
  while (off < n) {
    ssize_t r = read(fd, s->data() + off, n - off);
    if (r <= 0) return false;
    off += size_t(r);
  }
  return true;
}

// The host's side: frames at kFps for kFramesFor, each waiting for the ack of the one before
// (as the host's flow control does, loosely), then messages flat out for kFlatOutFor.
int sender(int in, int out) {
  pin("QUILLOMAR_BENCH_SENDER_CPUS");
  std::string offer;
  if (!readAll(in, &offer)) return 1;
  auto ans = rtc::Answer({}, offer);
  if (!ans.ok()) {
    std::fprintf(stderr, "answer: %s\n", ans.error().Message().c_str());
    return 1;
  }
  if (!writeAll(out, ans->sdp)) return 1;
  auto conn = ans->peer->Wait(Context::Background().WithTimeout(20s));
  if (!conn.ok()) {
    std::fprintf(stderr, "sender: %s\n", conn.error().Message().c_str());
    return 1;
  }
  rtc::Conn& c = **conn;
  std::atomic<uint32_t> acked{0};
  std::thread acks([&] {
    for (;;) {
      auto m = c.Recv();
      if (!m.ok() || m->empty()) return;
      if ((*m)[0] == kAck && m->size() >= 5) acked = uint32_t((*m)[1]) | uint32_t((*m)[2]) << 8 | uint32_t((*m)[3]) << 16;
    }
  });
  Bytes tile(kTileBytes, 0x5a);
  tile[0] = kTile;
  auto seqMsg = [](uint8_t type, uint32_t seq) {
    Bytes m{type, uint8_t(seq), uint8_t(seq >> 8), uint8_t(seq >> 16), uint8_t(seq >> 24)};
    return m;
  };
  const auto start = Clk::now();
  auto next = start;
  uint32_t seq = 0;
  bool ok = true;
  while (ok && Clk::now() - start < kFramesFor) {
    ++seq;
    ok = !c.Send(seqMsg(kBegin, seq));
    for (int i = 0; ok && i < kTilesPerFrame; i++) ok = !c.Send(tile);
    ok = ok && !c.Send(seqMsg(kEnd, seq));
    next += std::chrono::microseconds(1000000 / kFps);
    std::this_thread::sleep_until(next);
    // No more than two frames unacknowledged.
    while (ok && seq - acked.load() > 2 && Clk::now() - start < kFramesFor + 5s) std::this_thread::sleep_for(1ms);
  }
  ok = ok && !c.Send(Bytes{kPhase});
  const auto flat = Clk::now();
  while (ok && Clk::now() - flat < kFlatOutFor) ok = !c.Send(tile);
  ok = ok && !c.Send(Bytes{kPhase});
  std::this_thread::sleep_for(kQuietFor);
  ok = ok && !c.Send(Bytes{kPhase});
  // The receiver closes once it has read everything.
  c.Done().WaitFor(30s);
  c.Close();
  acks.join();
  return ok ? 0 : 1;
}

struct Phase {
  long messages = 0, frames = 0;
  double seconds = 0, cpu = 0;
  long readerWakeups = 0, processWakeups = 0;
};

int receiver(int in, int out, pid_t child) {
  pin("QUILLOMAR_BENCH_RECEIVER_CPUS");
  auto off = rtc::Offer({});
  if (!off.ok()) {
    std::fprintf(stderr, "offer: %s\n", off.error().Message().c_str());
    return 1;
  }
  std::string answer;
  if (!writeAll(out, off->sdp) || !readAll(in, &answer)) return 1;
  if (Error e = off->peer->SetAnswer(answer)) {
    std::fprintf(stderr, "answer: %s\n", e.Message().c_str());
    return 1;
  }
  auto conn = off->peer->Wait(Context::Background().WithTimeout(20s));
  if (!conn.ok()) {
    std::fprintf(stderr, "receiver: %s\n", conn.error().Message().c_str());
    return 1;
  }
  rtc::Conn& c = **conn;
  Phase phases[3];
  int at = 0;
  bool started = false;
  Clk::time_point t0;
  double cpu0 = 0;
  long rw0 = 0, pw0 = 0;
  auto begin = [&] {
    started = true;
    t0 = Clk::now();
    cpu0 = cpuSeconds();
    rw0 = threadWakeups();
    pw0 = processWakeups();
  };
  while (at < 3) {
    auto m = c.Recv();
    if (!m.ok()) {
      std::fprintf(stderr, "receiver: %s\n", m.error().Message().c_str());
      return 1;
    }
    if (m->empty()) continue;
    if (!started) begin();
    if (at == 2 && (*m)[0] != kPhase) continue;
    Phase& p = phases[at];
    const uint8_t type = (*m)[0];
    if (type == kPhase) {
      p.seconds = std::chrono::duration<double>(Clk::now() - t0).count();
      p.cpu = cpuSeconds() - cpu0;
      p.readerWakeups = threadWakeups() - rw0;
      p.processWakeups = processWakeups() - pw0;
      ++at;
      begin();
      continue;
    }
    ++p.messages;
    if (type == kEnd && m->size() == 5) {
      ++p.frames;
      Bytes ack = *m;
      ack[0] = kAck;
      (void)c.Send(ack);
    }
  }
  c.Close();
  int status = 0;
  waitpid(child, &status, 0);

  std::printf("receive path (load average %.1f at the end)\n", loadAverage());
  for (int i = 0; i < 2; i++) {
    const Phase& p = phases[i];
    if (i == 0) {
      std::printf("  frames of %d tiles of %zu bytes at %d fps, %.1f s:\n", kTilesPerFrame, kTileBytes, kFps, p.seconds);
    } else {
      std::printf("  tiles of %zu bytes flat out, %.1f s:\n", kTileBytes, p.seconds);
    }
    const double n = double(std::max(p.messages, 1L));
    std::printf("    %ld messages, %.0f per second", p.messages, p.messages / p.seconds);
    if (i == 0) std::printf("  (%ld frames)", p.frames);
    std::printf("\n    wake-ups per message: reader %.2f, whole process %.2f\n", p.readerWakeups / n,
                p.processWakeups / n);
    std::printf("    CPU per message %.1f us (%.1f%% of a core)\n", p.cpu * 1e6 / n, p.cpu * 100 / p.seconds);
    if (i == 0 && p.frames > 0) {
      std::printf("    per frame: %.1f reader wake-ups, %.1f process wake-ups, %.0f us CPU\n",
                  double(p.readerWakeups) / double(p.frames), double(p.processWakeups) / double(p.frames),
                  p.cpu * 1e6 / double(p.frames));
    }
  }
  const Phase& q = phases[2];
  std::printf("  nothing sent, %.1f s: %.1f wake-ups a second (reader %.1f), %.3f%% of a core\n", q.seconds,
              q.processWakeups / q.seconds, q.readerWakeups / q.seconds, q.cpu * 100 / q.seconds);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

}  // namespace

int main() {
  if (!getenv("QUILLOMAR_NETNS")) {
    std::fprintf(stderr, "receive_bench: run it inside scripts/netns-run (it needs the veth test hosts)\n");
    return 2;
  }
  // Before any thread: the two sides are processes of their own, so the receiver's figures are its own.
  int toChild[2], toParent[2];
  if (pipe(toChild) || pipe(toParent)) return 1;
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    close(toChild[1]);
    close(toParent[0]);
    std::_Exit(sender(toChild[0], toParent[1]));
  }
  close(toChild[0]);
  close(toParent[1]);
  return receiver(toParent[0], toChild[1], pid);
}
