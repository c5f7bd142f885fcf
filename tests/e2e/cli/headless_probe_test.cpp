// The headless host and the probe as real processes over a loopback broker and the data
// channel, as a user runs them.
#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <stdlib.h>

#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "base/json.h"
#include "config/config.h"
#include "identity/identity.h"
#include "rendezvous/bus.h"
#include "rendezvous/handshake.h"
#include "support/eventually.h"
#include "support/mosquitto.h"
#include "support/host_user.h"
#include "support/process.h"
#include "support/settings_file.h"
#include "platform/folders.h"
#include "support/xclient.h"
#include "support/xclip.h"
#include "support/xserver.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::BuiltProgram;
using test::RunProgram;

void writeSettings(const std::string& path, const std::string& broker) {
  ASSERT_EQ(test::WriteLocalSettings(path, broker), "");
}

// The last line a program wrote (its log lines come before it on the same stream).
std::string lastLine(const std::string& text) {
  std::string t = text;
  if (!t.empty() && t.back() == '\n') t.pop_back();
  return t.substr(t.rfind('\n') == std::string::npos ? 0 : t.rfind('\n') + 1);
}

class HeadlessAndProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("QUILLOMAR_NETNS")) GTEST_SKIP() << "needs the test network namespace (scripts/netns-run)";
    ASSERT_TRUE(x_.ok());
    ASSERT_TRUE(broker_.ok()) << broker_.Log();
    // The settings written here and read by the programs share one root, so the same
    // data-protection keys seal and open them.
    env_ = {{"DISPLAY", x_.display()}, {"QUILLOMAR_ROOT", dir_.path() + "/root"}};
    setenv("QUILLOMAR_ROOT", env_["QUILLOMAR_ROOT"].c_str(), 1);
    root_ = env_["QUILLOMAR_ROOT"];
    // Run as root, the host does file work for the user signed in to this computer: a real
    // unprivileged one here, so received files must end up as that user's.
    auto user = test::SeatUserForHost(root_);
    ASSERT_TRUE(user.ok()) << user.error().Message();
    hostUser_ = *user;
    writeSettings(dir_ / "host.json", broker_.TCPURL());
    writeSettings(dir_ / "viewer.json", broker_.TCPURL());
    host_ = test::Child({BuiltProgram("quillomar"), "-config", dir_ / "host.json", "-headless"}, env_, dir_ / "host.log");
    std::smatch m;
    ASSERT_TRUE(test::Eventually([&] {
      log_ = test::ReadFile(dir_ / "host.log");
      return log_.find("Press Ctrl+C to stop.") != std::string::npos;
    })) << log_;
    std::regex idRe("  ID:        ([0-9A-Z-]{23})\n  Password:  (\\S+)\n");
    ASSERT_TRUE(std::regex_search(log_, m, idRe)) << log_;
    id_ = m[1];
    password_ = m[2];
  }

  void TearDown() override { unsetenv("QUILLOMAR_ROOT"); }

  test::RunResult probe(const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {BuiltProgram("quillomar"), "-config", dir_ / "viewer.json"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunProgram(argv, env_, "", 180s);
  }

  test::TempDir dir_;
  test::Xvfb x_;
  test::Mosquitto broker_;
  std::map<std::string, std::string> env_;
  test::Child host_;
  std::string log_, id_, password_, root_;
  platform::User hostUser_;
};

TEST_F(HeadlessAndProbe, ProbeSavesTheHostsScreen) {
  test::XClient painter(x_.display());
  ASSERT_TRUE(painter.ok());
  painter.Fill(0, 0, 1920, 1080, 0x2060A0);
  painter.Fill(0, 0, 200, 100, 0xF0F000);

  auto r = probe({"-probe", id_, "-password", password_, "-out", dir_ / "shot.png", "-watch", "2s"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("^connected in [0-9.]+s via Direct \\(LAN\\)\n")));
  EXPECT_TRUE(std::regex_search(r.out, std::regex("host \"[^\"]*\", 1 display\\(s\\), first frame 1920x1080 after")));
  EXPECT_NE(r.out.find("host takes files: true\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(r.out, std::regex("  [0-9]+ fps  [0-9.]+ Mbps  rtt [0-9.]+(ms|s|\xC2\xB5s)  Direct \\(LAN\\)\n")))
      << r.out;
  EXPECT_NE(r.out.find("saved " + (dir_ / "shot.png")), std::string::npos);

  int w, h, n;
  unsigned char* px = stbi_load((dir_ / "shot.png").c_str(), &w, &h, &n, 4);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 1080);
  auto at = [&](int x, int y) { return px + (size_t(y) * w + x) * 4; };
  EXPECT_NEAR(at(50, 50)[0], 0xF0, 24);
  EXPECT_NEAR(at(50, 50)[2], 0x00, 24);
  EXPECT_NEAR(at(1000, 700)[0], 0x20, 24);
  EXPECT_NEAR(at(1000, 700)[2], 0xA0, 24);
  stbi_image_free(px);

  // The host logged the visit.
  EXPECT_TRUE(test::Eventually([&] { return test::ReadFile(dir_ / "host.log").find("disconnected") != std::string::npos; }));
  // Ctrl+C ends the host with status 0.
  EXPECT_EQ(host_.Stop(SIGINT), 0);
}

TEST_F(HeadlessAndProbe, RefusalsAndTheLockOut) {
  auto wrong = probe({"-probe", id_, "-password", "wrong-password"});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_EQ(lastLine(wrong.err), "connect failed: " + rendezvous::Reject("bad_password").Message());

  // Four more wrong passwords make five: the host locks, and even the right one is refused.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(probe({"-probe", id_, "-password", "wrong-again"}).status, 2);
  auto locked = probe({"-probe", id_, "-password", password_});
  EXPECT_EQ(locked.status, 2);
  EXPECT_EQ(lastLine(locked.err), "connect failed: " + rendezvous::Reject("locked").Message());
  EXPECT_NE(test::ReadFile(dir_ / "host.log").find("host: too many wrong passwords; refusing connections until "),
            std::string::npos);
}

TEST_F(HeadlessAndProbe, BadIDsAndHostsNobodyRuns) {
  auto bad = probe({"-probe", "ABCDE-FGHJK-U", "-password", "x"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "error: the ID contains characters that are not valid\n");

  auto nobody = identity::Generate();
  auto start = std::chrono::steady_clock::now();
  auto r = probe({"-probe", nobody->ID(), "-password", "whatever1"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(lastLine(r.err), "connect failed: " + rendezvous::ErrNoAnswer.Message());
  // Its hellos go unanswered for 10 s; the bound, generous for a loaded machine, fails a probe
  // that hangs.
  EXPECT_LT(took, 90s);
}

TEST(ProbeWithoutBroker, ReportsTheUnreachableServiceInBoundedTime) {
  test::TempDir dir;
  setenv("QUILLOMAR_ROOT", (dir.path() + "/root").c_str(), 1);
  writeSettings(dir / "viewer.json", "tcp://127.0.0.1:1");  // nothing listens there
  auto start = std::chrono::steady_clock::now();
  auto r = RunProgram({BuiltProgram("quillomar"), "-config", dir / "viewer.json", "-probe", "ABCDE-FGHJK-MNPQR-STVWX",
                       "-password", "whatever1"},
                      {{"QUILLOMAR_ROOT", dir.path() + "/root"}}, "", 180s);
  auto took = std::chrono::steady_clock::now() - start;
  unsetenv("QUILLOMAR_ROOT");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(lastLine(r.err), "connect failed: " + rendezvous::ErrUnreachable.Message());
  // The broker is waited for 12 s; the bound, generous for a loaded machine, fails a probe that
  // keeps retrying.
  EXPECT_LT(took, 60s);
}

std::string bytes(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t r = static_cast<uint32_t>(seed);
  for (auto& c : s) {
    r = r * 1664525u + 1013904223u;
    c = static_cast<char>(r >> 24);
  }
  return s;
}

TEST_F(HeadlessAndProbe, SendPasteAndFetchFiles) {
  std::string downloads = root_ + "/home/" + hostUser_.name + "/Downloads";
  std::string payload = bytes(3 << 20, 1);
  test::WriteFile(dir_ / "report.bin", payload);

  auto sent = probe({"-probe", id_, "-password", password_, "-send", dir_ / "report.bin"});
  ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
  EXPECT_NE(sent.out.find("  sending \"report.bin\": state 2, 1 of 1 file(s), 3145728 of 3145728 bytes"),
            std::string::npos)
      << sent.out;
  EXPECT_EQ(test::ReadFile(downloads + "/report.bin"), payload);
  struct stat st{};
  ASSERT_EQ(stat((downloads + "/report.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, hostUser_.uid);

  // Sending the same name again never replaces what is there.
  ASSERT_EQ(probe({"-probe", id_, "-password", password_, "-send", dir_ / "report.bin"}).status, 0);
  EXPECT_EQ(test::ReadFile(downloads + "/report (1).bin"), payload);

  // Pasting puts the received file on the host's clipboard as a copied file.
  test::WriteFile(dir_ / "paste-me.txt", "pasted across\n");
  auto pasted = probe({"-probe", id_, "-password", password_, "-paste", dir_ / "paste-me.txt"});
  ASSERT_EQ(pasted.status, 0) << pasted.out << pasted.err;
  EXPECT_NE(pasted.out.find("[to paste: on the clipboard there true ]"), std::string::npos) << pasted.out;
  auto list = test::XclipPaste(x_.display(), "text/uri-list");
  ASSERT_EQ(list.status, 0);
  ASSERT_NE(list.out.find("paste-me.txt"), std::string::npos) << list.out;
  std::string staged = list.out.substr(7, list.out.find_first_of("\r\n") - 7);  // after "file://"
  EXPECT_EQ(test::ReadFile(staged), "pasted across\n");

  // A file copied on the host is offered to the viewer, and fetched with -fetch.
  std::string shared = root_ + "/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  std::string copied = bytes(100000, 2);
  test::WriteFile(shared + "/copied.bin", copied);
  chmod((shared + "/copied.bin").c_str(), 0644);
  // Only what is copied during the session is offered, so copy once the probe is connected.
  test::Child watching({BuiltProgram("quillomar"), "-config", dir_ / "viewer.json", "-probe", id_, "-password",
                        password_, "-watch", "4s", "-fetch"},
                       env_, dir_ / "fetch.log");
  ASSERT_TRUE(test::Eventually([&] { return test::ReadFile(dir_ / "fetch.log").find("host takes files") != std::string::npos; }));
  test::XclipCopy copy(x_.display(), "file://" + shared + "/copied.bin\n", "text/uri-list");
  ASSERT_EQ(watching.Wait(60s), 0) << test::ReadFile(dir_ / "fetch.log");
  std::string fetched = test::ReadFile(dir_ / "fetch.log");
  EXPECT_NE(fetched.find("  copied there: 1 file(s), 100000 bytes, [copied.bin]\n"), std::string::npos) << fetched;
  EXPECT_NE(fetched.find("  fetching \"copied.bin\": state 2, 1 of 1 file(s), 100000 of 100000 bytes"),
            std::string::npos)
      << fetched;
  auto viewerDownloads = platform::Downloads();
  ASSERT_TRUE(viewerDownloads.ok());
  EXPECT_EQ(test::ReadFile(*viewerDownloads + "/copied.bin"), copied);

  auto missing = probe({"-probe", id_, "-password", password_, "-send", dir_ / "no-such-file"});
  EXPECT_EQ(missing.status, 4);
  EXPECT_EQ(lastLine(missing.err).rfind("cannot send: ", 0), 0u) << missing.err;
}

TEST_F(HeadlessAndProbe, HostVanishingMidFileLeavesOnlyPartFiles) {
  std::string downloads = root_ + "/home/" + hostUser_.name + "/Downloads";
  test::WriteFile(dir_ / "big.bin", bytes(size_t(100) << 20, 3));
  std::vector<std::string> argv = {BuiltProgram("quillomar"), "-config", dir_ / "viewer.json", "-probe", id_,
                                   "-password", password_, "-send", dir_ / "big.bin"};
  test::Child probe(argv, env_, dir_ / "probe.log");
  // Kill the host as soon as the first bytes have arrived.
  ASSERT_TRUE(test::Eventually([&] {
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(downloads, ec)) {
      if (e.path().string().find(".part") != std::string::npos && e.file_size(ec) > 0) return true;
    }
    return false;
  }, 30s));
  host_.Stop(SIGKILL);
  EXPECT_EQ(probe.Wait(60s), 3) << test::ReadFile(dir_ / "probe.log");
  EXPECT_NE(test::ReadFile(dir_ / "probe.log").find("session ended: "), std::string::npos);
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(downloads)) names.push_back(e.path().filename().string());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_NE(names[0].find(".part"), std::string::npos) << names[0];
  EXPECT_FALSE(std::filesystem::exists(downloads + "/big.bin"));
}

}  // namespace
}  // namespace qm
