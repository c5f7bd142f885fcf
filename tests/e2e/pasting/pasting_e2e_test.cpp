// Files pasted across between two desktops, as people and their programs do it: a headless host
// on one Xvfb display, the session window on another, xclip as the file manager on each, xdotool
// clicking the window and keys from the viewer server's own keyboard. Files copied on the host are offered on
// the viewer's clipboard and fetched only when something pastes them there; files copied on the
// viewer go to the host's clipboard with Ctrl+V.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>

#include "platform/folders.h"
#include "platform/x11/clipboard_uri_list.h"
#include "support/eventually.h"
#include "support/host_user.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/settings_file.h"
#include "support/xclient.h"
#include "support/xclip.h"
#include "support/xkeyboard.h"
#include "support/xserver.h"

// Xlib last: its macros would spoil the headers above.
#include <X11/keysym.h>

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::BuiltProgram;
using test::Eventually;
using Paths = std::vector<std::string>;

std::string bytes(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t r = static_cast<uint32_t>(seed);
  for (auto& c : s) {
    r = r * 1664525u + 1013904223u;
    c = static_cast<char>(r >> 24);
  }
  return s;
}

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
};

class PastingAcross : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("QUILLOMAR_NETNS")) GTEST_SKIP() << "needs the test network namespace (scripts/netns-run)";
    ASSERT_TRUE(hostX_.ok() && viewX_.ok());
    ASSERT_TRUE(broker_.ok()) << broker_.Log();
    root_ = dir_ / "root";
    setenv("QUILLOMAR_ROOT", root_.c_str(), 1);
    // The host, run as root, does file work as the user signed in to its computer.
    auto user = test::SeatUserForHost(root_);
    ASSERT_TRUE(user.ok()) << user.error().Message();
    hostUser_ = *user;
    shared_ = root_ + "/shared";
    std::filesystem::create_directories(shared_);
    chmod(shared_.c_str(), 0755);
    ASSERT_EQ(test::WriteLocalSettings(dir_ / "host.json", broker_.TCPURL()), "");
    host_ = test::Child({BuiltProgram("quillomar"), "-config", dir_ / "host.json", "-headless"},
                        {{"DISPLAY", hostX_.display()}, {"QUILLOMAR_ROOT", root_}}, dir_ / "host.log");
    std::string log;
    ASSERT_TRUE(Eventually([&] {
      log = test::ReadFile(dir_ / "host.log");
      return log.find("Press Ctrl+C to stop.") != std::string::npos;
    }, 30s)) << log;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex("  ID:        ([0-9A-Z-]{23})\n  Password:  (\\S+)\n"))) << log;
    picks_ = dir_ / "picks";
    viewer_ = test::Child({BuiltProgram("paste_window"), broker_.TCPURL(), m[1], m[2], "Office-PC", picks_},
                          {{"DISPLAY", viewX_.display()}, {"QUILLOMAR_ROOT", root_}, {"QUILLOMAR_LAYOUT_DUMP", dump_}},
                          dir_ / "viewer.log");
    ASSERT_TRUE(Eventually([&] {
      auto r = view({"xdotool", "search", "--onlyvisible", "--name", "^Office-PC .* Quillomar$"});
      if (r.status != 0 || r.out.empty()) return false;
      win_ = std::stoul(r.out);
      return true;
    }, 60s)) << test::ReadFile(dir_ / "viewer.log");
    // Connected, told what the host allows, and showing its screen.
    ASSERT_TRUE(Eventually([&] { return picture().w > 0; }, 30s)) << test::ReadFile(dir_ / "viewer.log");
    auto downloads = platform::Downloads();
    ASSERT_TRUE(downloads.ok());
    viewerDownloads_ = *downloads;
    hostDownloads_ = root_ + "/home/" + hostUser_.name + "/Downloads";
  }
  void TearDown() override {
    viewer_.Stop();
    unsetenv("QUILLOMAR_ROOT");
  }

  test::RunResult view(std::vector<std::string> argv) {
    return test::RunProgram(argv, {{"DISPLAY", viewX_.display()}}, "", 20s);
  }
  // The remote picture in the window.
  Box picture() {
    for (const auto& n : frame()) {
      if (n.value("kind", "") == "image" && n["rect"].is_array()) return {n["rect"][0], n["rect"][1], n["rect"][2], n["rect"][3]};
    }
    return {};
  }
  // Ctrl+V as a person types it in the session window, which a press on the picture gave the focus.
  void ctrlV() {
    Box p = picture();
    ASSERT_GT(p.w, 0);
    view({"xdotool", "mousemove", "--window", std::to_string(win_), std::to_string(p.x + 5), std::to_string(p.y + 5)});
    view({"xdotool", "click", "1"});
    test::DeviceKeyboard keyboard(viewX_.display());
    ASSERT_TRUE(keyboard.ok());
    keyboard.Chord({XK_Control_L, XK_v});
  }
  // The strip window's last frame.
  nlohmann::json frame() {
    auto j = nlohmann::json::parse(test::ReadFile(dump_), nullptr, false);
    return j.is_discarded() ? nlohmann::json::array() : j;
  }
  // The file strip's rows: its texts are the window's only ones of 13 sp while the session runs.
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& n : frame()) {
      if (n.value("kind", "") == "text" && n.value("sp", 0.0) == 13) out.push_back(n.value("text", ""));
    }
    return out;
  }
  bool shows(const std::string& text) {
    auto t = texts();
    return std::find(t.begin(), t.end(), text) != t.end();
  }
  // A shown text that matches the pattern.
  std::string showing(const std::string& pattern) {
    std::regex re(pattern);
    for (const auto& t : texts()) {
      if (std::regex_match(t, re)) return t;
    }
    return "";
  }
  // Clicks the button `label` on the row whose text matches `row` (any row when empty), once
  // the window shows it.
  bool click(const std::string& label, const std::string& row = "") {
    return Eventually([&] { return clickNow(label, row); });
  }
  bool clickNow(const std::string& label, const std::string& row) {
    Box text{}, button{};
    bool haveRow = row.empty(), haveButton = false;
    auto f = frame();
    std::regex re(row.empty() ? ".*" : row);
    for (const auto& n : f) {
      auto r = n["rect"];
      if (!r.is_array()) continue;
      Box b{r[0], r[1], r[2], r[3]};
      if (!haveRow && n.value("kind", "") == "text" && std::regex_match(n.value("text", ""), re)) {
        text = b;
        haveRow = true;
      }
    }
    for (const auto& n : f) {
      auto r = n["rect"];
      if (!r.is_array() || n.value("kind", "") != "button" || n.value("text", "") != label) continue;
      Box b{r[0], r[1], r[2], r[3]};
      if (row.empty() || (b.y < text.y + text.h && b.y + b.h > text.y)) {
        button = b;
        haveButton = true;
        break;
      }
    }
    if (!haveRow || !haveButton) return false;
    view({"xdotool", "mousemove", "--window", std::to_string(win_), std::to_string(button.x + button.w / 2),
          std::to_string(button.y + button.h / 2)});
    view({"xdotool", "click", "1"});
    return true;
  }
  std::string file(const std::string& name, const std::string& content) {
    std::string p = shared_ + "/" + name;
    test::WriteFile(p, content);
    chmod(p.c_str(), 0644);
    return p;
  }
  std::string hostLog() { return test::ReadFile(dir_ / "host.log"); }

  test::TempDir dir_;
  test::Xvfb hostX_, viewX_;
  test::Mosquitto broker_;
  std::string root_, shared_, picks_, dump_ = dir_ / "tree.json";
  std::string viewerDownloads_, hostDownloads_;
  platform::User hostUser_;
  test::Child host_, viewer_;
  unsigned long win_ = 0;
};

TEST_F(PastingAcross, TheHostsCopiedFilesArePastedHereAndFetchedOnlyThen) {
  std::string report = bytes(3 << 20, 1), notes = bytes(70000, 2);
  std::string a = file("report.bin", report);
  std::filesystem::create_directories(shared_ + "/docs");
  chmod((shared_ + "/docs").c_str(), 0755);
  std::string b = file("docs/notes.txt", notes);
  test::XclipCopy copied(hostX_.display(), platform::EncodeURIList({a, shared_ + "/docs"}), "text/uri-list");

  // The strip offers them, pasteable here.
  ASSERT_TRUE(Eventually([&] { return !showing("2 files copied on Office-PC · 3.2 MB · paste anywhere on this computer, or").empty(); }, 20s))
      << ::testing::PrintToString(texts());
  auto targets = test::XclipPaste(viewX_.display(), "TARGETS");
  EXPECT_NE(targets.out.find("x-special/gnome-copied-files"), std::string::npos) << targets.out;
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(hostLog().find("files: sent"), std::string::npos) << "nothing is fetched until a paste";
  EXPECT_EQ(texts().size(), 1u) << ::testing::PrintToString(texts());

  // A file manager pastes them.
  auto pasted = test::XclipPaste(viewX_.display(), "x-special/gnome-copied-files");
  ASSERT_EQ(pasted.status, 0) << pasted.err << test::ReadFile(dir_ / "viewer.log");
  auto paths = platform::DecodeGnomeCopiedFiles(pasted.out);
  ASSERT_EQ(paths.size(), 2u) << pasted.out;
  EXPECT_EQ(std::filesystem::path(paths[0]).filename(), "report.bin");
  EXPECT_EQ(std::filesystem::path(paths[1]).filename(), "docs");
  EXPECT_TRUE(test::ReadFile(paths[0]) == report);
  EXPECT_TRUE(test::ReadFile(paths[1] + "/notes.txt") == notes);
  EXPECT_EQ(test::ListTree(paths[1]), Paths{"notes.txt"});
  // Each file came as a batch of its own, and their rows went once they were here.
  ASSERT_TRUE(Eventually([&] { return texts().size() == 1; })) << ::testing::PrintToString(texts());
  auto sent = hostLog();
  EXPECT_NE(sent.find("files: sent 1 file(s), 3145728 bytes"), std::string::npos) << sent;
  EXPECT_NE(sent.find("files: sent 1 file(s), 70000 bytes"), std::string::npos) << sent;

  // The strip's "Download" fetches them all into Downloads instead.
  ASSERT_TRUE(click("Download"));
  ASSERT_TRUE(Eventually([&] { return !showing("Downloaded 2 files from Office-PC to .*").empty(); }, 30s))
      << ::testing::PrintToString(texts());
  EXPECT_TRUE(test::ReadFile(viewerDownloads_ + "/report.bin") == report);
  EXPECT_TRUE(test::ReadFile(viewerDownloads_ + "/docs/notes.txt") == notes);
  ASSERT_TRUE(click("Show in folder", "Downloaded 2 files.*"));
  ASSERT_TRUE(Eventually([&] { return test::ReadFile(dir_ / "viewer.log").find("show folder " + viewerDownloads_) != std::string::npos; }));
  ASSERT_TRUE(click("Dismiss", "Downloaded 2 files.*"));
  ASSERT_TRUE(Eventually([&] { return texts().empty(); })) << ::testing::PrintToString(texts());
}

TEST_F(PastingAcross, AFailedOrCancelledFetchLeavesNoFileWhereThePasteExpectedOne) {
  std::string gone = file("gone.bin", bytes(1000, 3));
  {
    test::XclipCopy copied(hostX_.display(), platform::EncodeURIList({gone}), "text/uri-list");
    ASSERT_TRUE(Eventually([&] { return !showing("gone.bin copied on Office-PC · 1 KB · paste anywhere on this computer, or").empty(); }, 20s));
    std::filesystem::remove(gone);  // the file went from the host before the paste
    auto pasted = test::XclipPaste(viewX_.display(), "text/uri-list");
    EXPECT_NE(pasted.status, 0);
    EXPECT_EQ(pasted.out, "");
    ASSERT_TRUE(Eventually([&] { return !showing("Could not download gone.bin: .*").empty(); }, 30s))
        << ::testing::PrintToString(texts()) << test::ReadFile(dir_ / "viewer.log") << hostLog();
    ASSERT_TRUE(click("Dismiss", "Could not download gone.bin: .*"));
  }

  // A large file, cancelled in the strip while it is being fetched for a paste.
  std::string big = file("big.bin", bytes(size_t(200) << 20, 4));
  test::XclipCopy copied(hostX_.display(), platform::EncodeURIList({big}), "text/uri-list");
  ASSERT_TRUE(Eventually([&] { return !showing("big.bin copied on Office-PC · 209.7 MB · paste anywhere on this computer, or").empty(); }, 20s));
  auto paste = std::async(std::launch::async, [&] { return test::XclipPaste(viewX_.display(), "text/uri-list"); });
  bool fetching = Eventually([&] { return !showing("Fetching to paste: big.bin · [0-9]+% .*").empty(); }, 30s);
  if (!fetching) {
    std::string why = ::testing::PrintToString(texts()) + "\nviewer:\n" + test::ReadFile(dir_ / "viewer.log") +
                      "host:\n" + hostLog();
    if (paste.wait_for(0s) == std::future_status::ready) {
      auto r = paste.get();
      why += "the paste ended first (" + std::to_string(r.status) + "): " + r.out + " " + r.err;
    }
    FAIL() << why;
  }
  ASSERT_TRUE(click("Cancel", "Fetching to paste: big.bin.*"));
  auto r = paste.get();
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(Eventually([&] { return showing("Fetching to paste: .*").empty(); }));
  // Nothing of either file is left on this computer, not even a part.
  std::string staging = platform::TempDir() + "/Quillomar-" + std::to_string(geteuid()) + "/paste";
  ASSERT_FALSE(test::ListTree(staging).empty());  // the fetch folder is there, and what it holds is looked at
  for (const auto& e : test::ListTree(staging)) {
    EXPECT_EQ(e.find("big.bin"), std::string::npos) << e;
    EXPECT_EQ(e.find("gone.bin"), std::string::npos) << e;
  }
}

TEST_F(PastingAcross, CtrlVSendsFilesCopiedHereToTheHostsClipboard) {
  std::string content = bytes(200000, 5);
  std::string mine = file("mine.bin", content);
  test::XClient witness(hostX_.display());  // what the host's desktop is typed
  ASSERT_TRUE(witness.ok());
  witness.OpenEventWindow();
  auto vDowns = [](const std::vector<std::string>& events) { return std::count(events.begin(), events.end(), "key v down"); };
  // Only text copied here: Ctrl+V goes to the host as a keystroke, nothing is sent.
  {
    test::XclipCopy text(viewX_.display(), "just text");
    std::this_thread::sleep_for(500ms);
    ctrlV();
    std::vector<std::string> events;
    ASSERT_TRUE(Eventually([&] {
      auto more = witness.Events();
      events.insert(events.end(), more.begin(), more.end());
      return vDowns(events) == 1;
    }, 10s)) << ::testing::PrintToString(events);
    EXPECT_EQ(hostLog().find("files: received"), std::string::npos);
  }
  test::XclipCopy copied(viewX_.display(), platform::EncodeURIList({mine}), "text/uri-list");
  std::this_thread::sleep_for(500ms);
  ctrlV();
  ASSERT_TRUE(Eventually([&] { return hostLog().find("files: received 1 file(s), 200000 bytes") != std::string::npos; }, 30s))
      << hostLog();
  // On the host's clipboard as copied files, for its file manager to paste.
  std::string there;
  ASSERT_TRUE(Eventually([&] {
    auto r = test::XclipPaste(hostX_.display(), "x-special/gnome-copied-files");
    auto p = platform::DecodeGnomeCopiedFiles(r.out);
    if (r.status != 0 || p.size() != 1) return false;
    there = p[0];
    return true;
  }, 20s));
  EXPECT_EQ(std::filesystem::path(there).filename(), "mine.bin");
  EXPECT_TRUE(test::ReadFile(there) == content);
  // Its row went with the paste typed there; no note is left. The V of the keystroke never
  // reached the host: the one it gets is the paste typed there once the file lay on its clipboard.
  ASSERT_TRUE(Eventually([&] { return texts().empty(); })) << ::testing::PrintToString(texts());
  std::vector<std::string> typed;
  ASSERT_TRUE(Eventually([&] {
    auto more = witness.Events();
    typed.insert(typed.end(), more.begin(), more.end());
    return vDowns(typed) >= 1;
  }, 10s)) << ::testing::PrintToString(typed);
  EXPECT_EQ(vDowns(typed), 1) << ::testing::PrintToString(typed);
  auto v = std::find(typed.begin(), typed.end(), "key v down");
  ASSERT_NE(v, typed.begin());
  EXPECT_EQ(std::prev(v)->rfind("key Control", 0), 0u) << ::testing::PrintToString(typed);
  ASSERT_NE(std::next(v), typed.end());
  EXPECT_EQ(*std::next(v), "key v up");

  // Delivered: a second Ctrl+V pastes there again without sending anything.
  ctrlV();
  std::this_thread::sleep_for(1s);
  auto log = hostLog();
  size_t first = log.find("files: received");
  EXPECT_EQ(log.find("files: received", first + 1), std::string::npos) << log;
}

TEST_F(PastingAcross, SendFilesPicksSendsShowsProgressAndCancels) {
  std::string small = file("letter.txt", "Dear host,\n");
  test::WriteFile(picks_, small + "\n");
  ASSERT_TRUE(click("Send files"));
  ASSERT_TRUE(Eventually([&] { return shows("Sent letter.txt to Office-PC, saved in " + hostDownloads_); }, 30s))
      << ::testing::PrintToString(texts());
  EXPECT_NE(test::ReadFile(dir_ / "viewer.log").find("picker \"Send files to the remote computer\" Send"),
            std::string::npos);
  EXPECT_EQ(test::ReadFile(hostDownloads_ + "/letter.txt"), "Dear host,\n");
  ASSERT_TRUE(click("Dismiss", "Sent letter.txt.*"));
  ASSERT_TRUE(Eventually([&] { return texts().empty(); }));

  // A large one is cancelled while it moves: the row goes at once, the host keeps nothing.
  std::string big = file("huge.bin", bytes(size_t(200) << 20, 6));
  test::WriteFile(picks_, big + "\n");
  ASSERT_TRUE(click("Send files"));
  std::string moving;
  ASSERT_TRUE(Eventually([&] {
    moving = showing("Sending huge.bin · [0-9]+% · [0-9.]+ (KB|MB|GB)/s");
    return !moving.empty();
  }, 30s)) << ::testing::PrintToString(texts());
  ASSERT_TRUE(click("Cancel", "Sending huge.bin.*"));
  ASSERT_TRUE(Eventually([&] { return texts().empty(); })) << ::testing::PrintToString(texts());
  ASSERT_TRUE(Eventually([&] {
    auto t = test::ListTree(hostDownloads_);
    return std::none_of(t.begin(), t.end(), [](const std::string& e) { return e.find("huge.bin") != std::string::npos; });
  }, 20s)) << ::testing::PrintToString(test::ListTree(hostDownloads_));

  // A pick that is cancelled sends nothing.
  std::filesystem::remove(picks_);
  ASSERT_TRUE(click("Send files"));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(texts().empty()) << ::testing::PrintToString(texts());
}

}  // namespace
}  // namespace qm
