#include "config/paths.h"

#include "config/testing.h"

namespace qm::config {
namespace {

using PathsTest = SettingsTest;

TEST_F(PathsTest, BothFilesLiveInAQuillomarFolder) {
  EXPECT_EQ(*MachinePath(), root_.path() + "/var/lib/quillomar/config.json");
  EXPECT_EQ(*DefaultPath(), *platform::RoamingAppData() + "/quillomar/config.json");
}

TEST_F(PathsTest, TheMachineWideFileWinsOnceItExists) {
  auto r = Resolve();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->path, user_);
  EXPECT_FALSE(r->machine);
  write(machine_, "{}");
  r = Resolve();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->path, machine_);
  EXPECT_TRUE(r->machine);
}

TEST_F(PathsTest, TheMachinePathIsRecognisedInAnySpelling) {
  const std::string dir = root_.path() + "/var/lib/quillomar";
  struct Case {
    std::string path;
    bool want;
  };
  const Case cases[] = {
      {machine_, true},
      {dir + "/./config.json", true},
      {root_.path() + "//var/lib/../lib/quillomar//config.json", true},
      {dir + "/config.json/", true},
      {dir + "/Config.json", false},  // a different file here
      {dir + "/other.json", false},
      {user_, false},
      {"config.json", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsMachinePath(c.path), c.want) << c.path;
}

TEST(CleanPath, ResolvesLexically) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."}, {"/", "/"}, {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"}, {"/../a", "/a"},
      {"a/../../b", "../b"}, {"./a", "a"}, {"a/..", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace qm::config
