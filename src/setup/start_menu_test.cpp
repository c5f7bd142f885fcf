// The Start-menu entry and its icons, written and taken away by root, with a standard user
// owning in turn each folder on their way and placing a link there: nothing but the program's
// own files in folders that only root can change is ever written or deleted.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "platform/held_folder.h"
#include "setup/setup.h"
#include "setup/testing.h"
#include "support/testuser.h"

namespace qm::setup {
namespace {

namespace fs = std::filesystem;

// Every entry under `dir` with its owner, mode, link count, and its contents or where it links.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir))) return out;
  auto one = [&](const fs::path& p) {
    struct stat st{};
    if (lstat(p.c_str(), &st) != 0) return;
    std::string what = std::to_string(st.st_uid) + " " + std::to_string(st.st_mode) + " x" + std::to_string(st.st_nlink);
    if (S_ISLNK(st.st_mode)) what += " -> " + fs::read_symlink(p, ec).string();
    if (S_ISREG(st.st_mode)) what += " " + test::ReadFile(p.string());
    out[p.string()] = what;
  };
  one(dir);
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    one(it->path());
  }
  return out;
}

class StartMenuTest : public LayoutTest {
 protected:
  void SetUp() override {
    LayoutTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string why;
    user_ = test::EnsureTestUser(&why);
    if (!user_) GTEST_SKIP() << why;
    theme_ = dir_ / "usr/share/icons/hicolor";
    apps_ = dir_ / "usr/share/applications";
    // Root's folders the links lead to, with root's files of the same names in them.
    victim_ = dir_ / "srv/victim";
    fs::create_directories(victim_ + "/apps");
    for (const char* f : {"/quillomar.png", "/apps/quillomar.png", "/Quillomar.desktop"}) {
      test::WriteFile(victim_ + f, "root's own");
    }
  }
  static Result<std::string> paint(int px) { return std::to_string(px) + " px"; }
  // The icon files an installation puts in the theme.
  std::vector<std::string> icons() const {
    std::vector<std::string> out;
    for (int px : platform::kIconSizes) out.push_back(theme_ + "/" + std::to_string(px) + "x" + std::to_string(px) + "/apps/quillomar.png");
    return out;
  }
  void give(const std::string& folder) {
    fs::create_directories(folder);
    ASSERT_EQ(chown(folder.c_str(), user_->uid, user_->gid), 0) << folder;
  }

  std::optional<test::TestUser> user_;
  std::string theme_, apps_, victim_;
};

struct Row {
  const char* name;
  std::string owned;              // the folder the user owns (below the root); empty: none
  std::string link, to;           // a link the user placed there, and where it leads (below the root)
  std::string refused;            // the folder the refusal names (below the root)
  const char* reason;
};

std::vector<Row> rows() {
  const std::string t = "/usr/share/icons/hicolor";
  return {
      {"an icon folder swapped for a link", t + "/48x48", t + "/48x48/apps", "/srv/victim/apps", t + "/48x48",
       "belongs to "},
      {"a size folder made a link in the theme", t, t + "/64x64", "/srv/victim", t, "belongs to "},
      {"the applications folder swapped", "/usr/share", "/usr/share/applications", "/srv/victim", "/usr/share",
       "belongs to "},
      {"the applications folder itself", "/usr/share/applications", "", "", "/usr/share/applications", "belongs to "},
      {"the last folder of an icon", t + "/32x32/apps", "", "", t + "/32x32/apps", "belongs to "},
      {"the icon theme swapped", "/usr/share/icons", "/usr/share/icons/hicolor", "/srv", "/usr/share/icons",
       "belongs to "},
      {"a link of root's own", "", t + "/16x16", "/srv/victim", t + "/16x16", "is a symbolic link"},
  };
}

// What a row does to a tree that has the theme's size folders (and an installation, maybe).
void place(const Row& r, const std::string& root, uid_t uid, gid_t gid) {
  if (!r.link.empty()) {
    fs::remove_all(root + r.link);
    fs::create_directories(fs::path(root + r.link).parent_path());
    fs::create_symlink(root + r.to, root + r.link);
  }
  if (!r.owned.empty()) {
    fs::create_directories(root + r.owned);
    ASSERT_EQ(chown((root + r.owned).c_str(), uid, gid), 0);
  }
  if (!r.link.empty() && !r.owned.empty()) {
    ASSERT_EQ(lchown((root + r.link).c_str(), uid, gid), 0);
  }
}

TEST_F(StartMenuTest, AFolderOthersCanChangeRefusesTheEntryAndNothingIsWrittenThroughIt) {
  for (const Row& r : rows()) {
    SCOPED_TRACE(r.name);
    fs::remove_all(dir_ / "usr");
    fs::remove_all(paths_.Dir);
    for (int px : platform::kIconSizes) fs::create_directories(theme_ + "/" + std::to_string(px) + "x" + std::to_string(px) + "/apps");
    fs::create_directories(apps_);
    place(r, dir_.path(), user_->uid, user_->gid);
    const auto victimBefore = snapshot(dir_ / "srv");
    const auto usrBefore = snapshot(dir_ / "usr");

    const std::string sentence = dir_.path() + r.refused + " " + r.reason;
    Error check = CheckStartMenu(paths_, true);
    ASSERT_TRUE(check);
    EXPECT_EQ(check.Message().rfind("could not create the Start menu shortcut: " + sentence, 0), 0u) << check.Message();
    EXPECT_NE(check.Message().find(": the Start menu entry and its icon go only into folders that only the "
                                   "administrators can change"),
              std::string::npos)
        << check.Message();
    ASSERT_NE(check.As<platform::Exposed>(), nullptr);
    EXPECT_EQ(check.As<platform::Exposed>()->path, dir_.path() + r.refused);

    Error e = Install(paths_, source_, "0.2.7", true, paint);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), check.Message());
    // Without the entry the same folders are where it would be deleted.
    Error off = Install(paths_, source_, "0.2.7", false, paint);
    ASSERT_TRUE(off);
    EXPECT_EQ(off.Message().rfind("could not remove the Start menu shortcut: " + sentence, 0), 0u) << off.Message();
    auto [remain, removed] = Remove(paths_);
    EXPECT_TRUE(removed);
    EXPECT_NE(removed.Message().find(sentence), std::string::npos) << removed.Message();

    EXPECT_EQ(snapshot(dir_ / "srv"), victimBefore);
    // Below the root's folders of the menu only the program's own files came and went: none
    // of them is left, and nothing else changed.
    EXPECT_EQ(snapshot(dir_ / "usr"), usrBefore);
  }
}

TEST_F(StartMenuTest, ARemovalDeletesOnlyWhatTheInstallationWroteWhereItWroteIt) {
  for (const Row& r : rows()) {
    SCOPED_TRACE(r.name);
    fs::remove_all(dir_ / "usr");
    ASSERT_FALSE(Install(paths_, source_, "0.2.7", true, paint));
    for (const std::string& f : icons()) ASSERT_TRUE(fs::exists(f)) << f;
    ASSERT_TRUE(fs::exists(paths_.Shortcut));
    // Afterwards the user gets a folder on the way and puts a link there.
    place(r, dir_.path(), user_->uid, user_->gid);
    const auto victimBefore = snapshot(dir_ / "srv");
    const std::string owned = r.owned.empty() ? "" : dir_.path() + r.owned;
    const auto ownedBefore = owned.empty() ? std::map<std::string, std::string>{} : snapshot(owned);

    auto [remain, e] = Remove(paths_);
    ASSERT_TRUE(e);
    EXPECT_NE(e.Message().find(dir_.path() + r.refused + " " + r.reason), std::string::npos) << e.Message();
    EXPECT_EQ(snapshot(dir_ / "srv"), victimBefore);
    if (!owned.empty()) EXPECT_EQ(snapshot(owned), ownedBefore);
    // The program's own files in the folders that are still root's alone are gone.
    for (const std::string& f : icons()) {
      const bool through = f.rfind(dir_.path() + r.refused + "/", 0) == 0;
      if (!through) EXPECT_FALSE(fs::exists(fs::symlink_status(f))) << f;
    }
    if ((dir_.path() + r.refused).rfind(apps_, 0) != 0 && apps_.rfind(dir_.path() + r.refused + "/", 0) != 0) {
      EXPECT_FALSE(fs::exists(paths_.Shortcut));
    }
  }
}

// A link of the program's own name in a folder of root's: the name goes, never what it names.
TEST_F(StartMenuTest, AnEntryThatIsALinkIsDeletedAsALink) {
  ASSERT_FALSE(Install(paths_, source_, "0.2.7", true, paint));
  ASSERT_EQ(unlink(paths_.Shortcut.c_str()), 0);
  fs::create_symlink(victim_ + "/Quillomar.desktop", paths_.Shortcut);
  const std::string icon = icons()[0];
  ASSERT_EQ(unlink(icon.c_str()), 0);
  fs::create_symlink(victim_ + "/quillomar.png", icon);
  const auto victimBefore = snapshot(victim_);
  auto [remain, e] = Remove(paths_);
  EXPECT_FALSE(e) << e.Message();
  EXPECT_FALSE(fs::exists(fs::symlink_status(paths_.Shortcut)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(icon)));
  EXPECT_EQ(snapshot(victim_), victimBefore);
}

}  // namespace
}  // namespace qm::setup
