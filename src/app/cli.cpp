#include "app/cli.h"

#include <fcntl.h>
#include <signal.h>
#include <stb/stb_image_write.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <map>

#include "base/format.h"
#include "base/utf8.h"
#include "core/app.h"
#include "files/manager.h"
#include "identity/identity.h"
#include "platform/file_write.h"
#include "viewer/session.h"

namespace qm::app {

namespace {

using std::chrono::duration;
using std::chrono::milliseconds;
using std::chrono::seconds;

template <class... A>
void out(std::string_view fmt, const A&... a) {
  std::string s = Format(fmt, a...);
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

void fail(std::string_view label, const Error& e) {
  std::fprintf(stderr, "%s %s\n", std::string(label).c_str(), e.Message().c_str());
  std::fflush(stderr);
}

double since(SteadyClock::time_point t) { return duration<double>(SteadyClock::now() - t).count(); }

void pngWrite(void* ctx, void* data, int size) {
  int& fd = *static_cast<int*>(ctx);
  if (fd >= 0 && platform::WriteAll(fd, data, size_t(size), "")) fd = -1;  // remembered as a failed write
}

// Writes `pic` as PNG to `path`: 0, or 1 after printing the failure.
int savePNG(const std::string& path, const viewer::Picture& pic) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    fail("error:", Errorf("open %s: %s", path, std::strerror(errno)));
    return 1;
  }
  int ctx = fd;
  int ok = stbi_write_png_to_func(pngWrite, &ctx, pic.W, pic.H, 4, pic.Pix.data(), pic.W * 4);
  bool wrote = ok && ctx >= 0;
  bool closed = ::close(fd) == 0;
  if (!wrote || !closed) {
    fail("error:", Errorf("write %s: the picture could not be written", path));
    return 1;
  }
  out("saved %s\n", path);
  return 0;
}

// Prints what changed in the session's file transfers since the last call; true while work is
// in progress. `last` keeps the line last printed for each transfer.
bool transferReport(files::Manager& m, bool fetch, std::map<uint64_t, std::string>& last) {
  auto [set, show] = m.Offered();
  if (show) {
    out("  copied there: %d file(s), %d bytes, %v\n", set.Count, set.Total, set.Names);
    if (fetch) m.Fetch();
    else m.DismissOffer();
  }
  bool busy = false;
  for (const files::Transfer& t : m.Transfers()) {
    std::string line = Format("  %s %q: state %d, %d of %d file(s), %d of %d bytes, folder %q, %s",
                              t.Incoming ? "fetching" : "sending", t.Name, static_cast<int>(t.State), t.Finished, t.Count,
                              t.Done, t.Total, t.Folder, t.Err);
    if (t.Paste) line += Format(" [to paste: on the clipboard there %v %s]", t.Pasted, t.PasteErr);
    if (last[t.ID] != line) {
      out("%s\n", line);
      last[t.ID] = line;
    }
    if (t.State == files::StateWaiting || t.State == files::StateMoving) busy = true;
    // A paste counts as in progress until the other computer reports its result.
    if (!t.Incoming && t.Paste && t.State == files::StateDone && !t.Pasted && t.PasteErr.empty()) busy = true;
  }
  return busy;
}

}  // namespace

void blockInterrupts() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int runHeadless(core::App& app) {
  if (Error e = app.Cfg->SetAllowRemote(true)) {
    fail("error:", e);
    return 1;
  }
  app.Host->Start();
  out("Quillomar is sharing this computer.\n");
  out("  ID:        %s\n", app.FormattedID());
  out("  Password:  %s\n", app.Cfg->Password());
  out("Press Ctrl+C to stop.\n");
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  sigwait(&set, &sig);
  app.Close();
  return 0;
}

int checkProbeID(const std::string& id) {
  auto normal = identity::NormalizeID(id);
  if (normal.ok()) return 0;
  fail("error:", normal.error());
  return 1;
}

int runProbe(core::App& app, const ProbeArgs& a) {
  if (int bad = checkProbeID(a.id)) return bad;
  auto id = identity::NormalizeID(a.id);
  auto start = SteadyClock::now();
  auto ctx = Context::Background().WithTimeout(seconds(60));
  auto connected = app.Connect(ctx, *id, a.password);
  if (!connected.ok()) {
    ctx.Cancel();
    fail("connect failed:", connected.error());
    return 2;
  }
  std::unique_ptr<viewer::Session> s = std::move(*connected);
  struct Closer {
    viewer::Session& s;
    Context& ctx;
    ~Closer() {
      s.Close();
      ctx.Cancel();
    }
  } closer{*s, ctx};

  out("connected in %.1fs via %s\n", since(start), s->Stats().Route);
  core::AccountState acct = app.Account();
  if (acct.SignedIn) out("signed in as %s\n", acct.Email);

  viewer::Picture pic;
  uint64_t gen = 0;
  auto firstDeadline = SteadyClock::now() + seconds(20);
  for (;;) {
    auto tick = std::min(SteadyClock::now() + milliseconds(50), firstDeadline);
    if (WaitAny({&s->Done()}, tick) == 0) {
      fail("session ended:", s->Err());
      return 3;
    }
    gen = s->Snapshot(&pic, gen);
    if (gen != 0) break;
    if (SteadyClock::now() >= firstDeadline) {
      std::fprintf(stderr, "no picture received\n");
      return 3;
    }
  }
  auto [info, infoGen] = s->Info();
  out("host %q, %d display(s), first frame %dx%d after %.1fs\n", info.Hostname, info.Displays.size(), pic.W, pic.H,
      since(start));
  out("host takes files: %v\n", info.Files);

  s->OnClipboard([](const std::string& text) { out("  text copied there: %d characters\n", Utf8RuneCount(text)); });

  files::Manager& transfers = s->Files();
  if (!a.send.empty()) {
    if (Error e = transfers.SendFiles({a.send})) {
      fail("cannot send:", e);
      return 4;
    }
  }
  if (!a.paste.empty()) {
    auto r = transfers.SendToPaste({a.paste});
    if (!r.ok()) {
      fail("cannot paste:", r.error());
      return 4;
    }
  }
  std::map<uint64_t, std::string> reported;

  if (a.watch.count() > 0) {
    auto watchEnd = SteadyClock::now() + a.watch;
    for (;;) {
      auto tick = std::min(SteadyClock::now() + seconds(1), watchEnd);
      if (WaitAny({&s->Done()}, tick) == 0) {
        fail("session ended:", s->Err());
        return 3;
      }
      if (SteadyClock::now() >= watchEnd) break;
      viewer::Stats st = s->Stats();
      auto rtt = std::chrono::round<milliseconds>(st.RTT);
      out("  %.0f fps  %.2f Mbps  rtt %s  %s\n", st.FPS, st.Mbps, FormatDuration(rtt), st.Route);
      (void)transferReport(transfers, a.fetch, reported);
    }
    gen = s->Snapshot(&pic, 0);
  }

  // Transfers started above are followed for up to 120 seconds.
  auto transfersEnd = SteadyClock::now() + seconds(120);
  while (transferReport(transfers, a.fetch, reported) && SteadyClock::now() < transfersEnd) {
    if (WaitAny({&s->Done()}, SteadyClock::now() + milliseconds(200)) == 0) {
      fail("session ended:", s->Err());
      return 3;
    }
  }

  if (!a.out.empty()) return savePNG(a.out, pic);
  return 0;
}

}  // namespace qm::app
