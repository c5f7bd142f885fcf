// The window application that cannot start, as a person who opened it from the desktop's menu
// meets it: no terminal, a settings file that cannot be read. The box says why (its layout tree
// and its pixels on the X server's screen), and closing it ends the program with status 1.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "config/config.h"
#include "driver.h"
#include "platform/folders.h"
#include "support/screen_grab.h"
#include "support/testuser.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCaption = "Quillomar could not start";

class StartupBox : public ::testing::Test, protected TestScreen, protected WindowUser {
 protected:
  StartupBox() : WindowUser(x_, dump_) {}
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << "Xvfb did not start";
    root_ = dir_ / "root";
    fs::create_directories(root_);
  }
  // The program in a session of its own (no terminal), as `prefix` runs it.
  Child start(const std::string& settings, const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = {"/usr/bin/setsid", "-w"};
    argv.insert(argv.end(), prefix.begin(), prefix.end());
    argv.insert(argv.end(), {BuiltProgram("quillomar"), "-config", settings});
    return Child(argv, {{"DISPLAY", x_.display()}, {platform::kRootVariable, root_}, {"QUILLOMAR_LAYOUT_DUMP", dump_}},
                 dir_ / "out.txt");
  }
  // The text node that shows `want`, wrapped at blanks or within a path.
  nlohmann::json shownText(const std::string& want) const {
    auto squeeze = [](std::string t) {
      t.erase(std::remove_if(t.begin(), t.end(), [](char c) { return c == '\n' || c == ' '; }), t.end());
      return t;
    };
    for (const auto& n : tree()) {
      if (n.value("kind", "") == "text" && squeeze(n.value("text", "")) == squeeze(want)) return n;
    }
    return nullptr;
  }
  static Box boxOf(const nlohmann::json& n) {
    auto r = n["rect"];
    return {r[0], r[1], r[2], r[3]};
  }
  // Checks what the box shows of `error`, and keeps its picture as `png`.
  void showsTheBox(unsigned long win, const std::string& error, const std::string& png) {
    ASSERT_TRUE(Eventually([&] { return !shownText(error).is_null(); })) << tree().dump() << ReadFile(dir_ / "out.txt");
    EXPECT_TRUE(hasText(kCaption));
    EXPECT_TRUE(hasText("error", "icon"));
    EXPECT_TRUE(hasText("OK", "button"));
    EXPECT_TRUE(programsWindow(win));
    const ScreenBox at = WindowOnScreen(x_.display(), win);
    ASSERT_GT(at.w, 0);
    const std::vector<uint8_t> rgb = GrabScreen(x_.display(), at.x, at.y, at.w, at.h);
    ASSERT_FALSE(rgb.empty());
    ASSERT_TRUE(SavePNG(png, rgb, at.w, at.h));
    // The light palette's Bad in the mark, Accent in the button, Text in the message.
    const Box mark = find("error", "icon"), ok = find("OK", "button");
    EXPECT_EQ(pixel(at.x + mark.x + mark.w / 4, at.y + mark.cy()), 0xC8283Cu);
    EXPECT_EQ(pixel(at.x + ok.x + 3, at.y + ok.cy()), 0x007EFFu);
    const Box body = boxOf(shownText(error));
    bool inked = false;
    for (int y = body.y; y < body.y + 16 && !inked; y++) {
      for (int x = body.x; x < body.x + 60 && !inked; x++) inked = pixel(at.x + x, at.y + y) == 0x0A2843u;
    }
    EXPECT_TRUE(inked) << "the message shows in Text";
  }

  // Where the picture of the box is kept, beside the windows' renders, to be looked at.
  static std::string picture(const std::string& name) {
    fs::create_directories(QM_RENDERS_DIR);
    return std::string(QM_RENDERS_DIR) + "/" + name + ".png";
  }

  std::string root_;
};

// What the box says of a damaged file: where its reading stopped, and what to do.
std::string damagedSentence(const std::string& settings) {
  const config::Loaded loaded = config::LoadScoped(settings, false);  // holds the error d points into
  const config::DamagedFile* d = loaded.error.As<config::DamagedFile>();
  EXPECT_TRUE(d && d->Line == 3) << settings;
  if (!d) return "";
  return "The settings file " + settings + " is damaged: Quillomar stopped reading it at line 3, column " +
         std::to_string(d->Column) +
         ". Move the file somewhere else and start Quillomar again: it then starts with new settings, with a new ID "
         "and password.";
}

constexpr const char* kDamaged = "{\n  \"version\": 1,\n  \"device_key\": ";

// Run by root over a damaged settings file: the box says what is wrong with it and what to do,
// and OK ends the program with status 1.
TEST_F(StartupBox, ADamagedSettingsFileShowsTheBoxAndOKEndsWithStatusOne) {
  const std::string settings = dir_ / "config.json";
  WriteFile(settings, kDamaged);
  const std::string error = damagedSentence(settings);
  ASSERT_FALSE(error.empty());

  Child app = start(settings);
  const unsigned long win = waitWindow(kCaption);
  ASSERT_NE(win, 0u) << ReadFile(dir_ / "out.txt");
  showsTheBox(win, error, picture("startup-box-root"));
  EXPECT_EQ(WindowDriver(x_.display(), dump_).WaitWindow("Quillomar", std::chrono::seconds(1)), 0u);  // nothing else opened
  clickIn(win, find("OK", "button"));
  EXPECT_EQ(app.Wait(std::chrono::seconds(15)), 1) << ReadFile(dir_ / "out.txt");
}

// Run by a standard user over settings it may not read: Enter closes the box, status 1.
TEST_F(StartupBox, AStandardUsersUnreadableSettingsShowTheBoxAndEnterEndsWithStatusOne) {
  std::string why;
  auto user = EnsureTestUser(&why);
  if (!user) GTEST_SKIP() << why;
  // The folders the window reaches, open to the user; root's run keeps them root's alone, or
  // the program would take neither its root nor its layout dump from them.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  MakeUserHome(root_, *user);
  const std::string settings = dir_ / "config.json";
  WriteFile(settings, "{}");
  ASSERT_EQ(chmod(settings.c_str(), 0600), 0);  // root's alone
  const std::string failure = AsUser(*user, [&] {
    auto loaded = config::LoadScoped(settings, false);
    return loaded.error ? loaded.error.Message() : std::string("(read)");
  });
  ASSERT_NE(failure.find("Permission denied"), std::string::npos) << failure;
  const std::string error = "This account may not read the settings file " + settings +
                            ". Ask for access to it, or start Quillomar with -config and a settings file of your own.";

  Child app = start(settings, {"/usr/bin/setpriv", "--reuid=" + std::to_string(user->uid),
                               "--regid=" + std::to_string(user->gid), "--clear-groups", "--"});
  const unsigned long win = waitWindow(kCaption);
  ASSERT_NE(win, 0u) << ReadFile(dir_ / "out.txt");
  showsTheBox(win, error, picture("startup-box-user"));
  tool({"xdotool", "key", "--window", std::to_string(win), "Return"});
  EXPECT_EQ(app.Wait(std::chrono::seconds(15)), 1) << ReadFile(dir_ / "out.txt");
}

// Started from a desktop session that has no display: the same sentence (or that there is no
// display) on standard error, then the way to share this computer without a window; status 1,
// and no settings file made on the way.
TEST_F(StartupBox, WithoutADisplayTheReasonAndTheHeadlessHintGoToStandardError) {
  const std::string damaged = dir_ / "damaged.json", fresh = dir_ / "fresh/config.json";
  WriteFile(damaged, kDamaged);
  struct Case {
    const char* what;
    std::string settings;
    std::string says;
  } cases[] = {
      {"a damaged file", damaged, "Quillomar could not start: " + damagedSentence(damaged)},
      {"settings not made yet", fresh, "Quillomar could not start: There is no display to open Quillomar's window on"},
  };
  for (const Case& c : cases) {
    const RunResult r = RunProgram({"/usr/bin/setsid", "-w", BuiltProgram("quillomar"), "-config", c.settings},
                                   {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {platform::kRootVariable, root_}});
    EXPECT_EQ(r.status, 1) << c.what << ": " << r.err;
    const size_t said = r.err.find(c.says);
    EXPECT_NE(said, std::string::npos) << c.what << ": " << r.err;
    const size_t hint = r.err.find("To share this computer without a window, start Quillomar from a terminal as: quillomar -headless");
    EXPECT_NE(hint, std::string::npos) << c.what << ": " << r.err;
    EXPECT_LT(said, hint) << c.what << ": " << r.err;
  }
  EXPECT_EQ(ReadFile(damaged), kDamaged);
  EXPECT_FALSE(fs::exists(fresh));
}

}  // namespace
}  // namespace qm::test
