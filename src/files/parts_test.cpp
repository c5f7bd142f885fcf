#include "files/parts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/signal.h"
#include "files/paths.h"
#include "support/process.h"

namespace qm::files {
namespace {

using namespace std::chrono_literals;

TEST(Parts, NamesHaveOneShape) {
  for (const std::string& n : {std::string("a.txt"), std::string(".profile"), std::string(240, 'n')}) {
    std::string p = partName(n);
    EXPECT_EQ(p.rfind(n + ".", 0), 0u) << p;
    EXPECT_TRUE(isPartName(p)) << p;
  }
  EXPECT_NE(partName("a"), partName("a"));
  struct Case {
    const char* name;
    bool ours;
  } cases[] = {
      {"a.txt.k3j9x0qz.part", true},
      {"a.k3j9x0qz.part", true},
      {".k3j9x0qz.part", false},     // no name before it
      {"report.pdf.part", false},    // another program's
      {"a.K3J9X0QZ.part", false},
      {"a.k3j9x0q.part", false},
      {"a.k3j9x0qzz.part", false},
      {"a_k3j9x0qz.part", false},
      {"a.k3j9x0qz.part~", false},
      {"a.k3j9-0qz.part", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPartName(c.name), c.ours) << c.name;
}

class Sweep : public ::testing::Test {
 protected:
  void age(const std::string& p, std::chrono::hours h) {
    auto when = std::chrono::system_clock::now() - h;
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = std::chrono::system_clock::to_time_t(when);
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
  }
  bool exists(const std::string& p) {
    struct stat st{};
    return lstat(p.c_str(), &st) == 0;
  }
  std::string deep(int folders) {
    std::string p = dir_ / "dl";
    for (int i = 0; i < folders; ++i) p += "/d";
    return p;
  }
  test::TempDir dir_;
};

TEST_F(Sweep, RemovesOnlyOurOwnStalePartFiles) {
  std::string dl = dir_ / "dl";
  std::string outside = dir_ / "outside";
  ASSERT_FALSE(makeDirs(outside, 0755));
  ASSERT_FALSE(makeDirs(deep(32), 0755));
  struct Case {
    std::string path;  // a file, or a folder when it ends in "/"
    std::chrono::hours age;
    bool swept;
  } cases[] = {
      {dl + "/a.txt.k3j9x0qz.part", 25h, true},
      {dl + "/sub/in/b.k3j9x0qz.part", 25h, true},
      {deep(31) + "/c.k3j9x0qz.part", 25h, true},  // as deep as a received name reaches
      {deep(32) + "/c.k3j9x0qz.part", 25h, false},
      {dl + "/recent.k3j9x0qz.part", 23h, false},
      {dl + "/report.pdf.part", 25h, false},
      {dl + "/kept.txt", 25h, false},
      {dl + "/folder.k3j9x0qz.part/", 25h, false},
      {outside + "/linked.k3j9x0qz.part", 25h, false},
  };
  for (const auto& c : cases) {
    if (c.path.back() == '/') {
      ASSERT_FALSE(makeDirs(c.path, 0755));
    } else {
      ASSERT_FALSE(makeDirs(c.path.substr(0, c.path.rfind('/')), 0755));
      test::WriteFile(c.path, "x");
    }
  }
  // Links are neither followed nor removed, whatever their names.
  ASSERT_EQ(symlink(outside.c_str(), (dl + "/ln").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/linked.k3j9x0qz.part").c_str(), (dl + "/l.k3j9x0qz.part").c_str()), 0);
  // Another user's file is not ours to remove.
  std::string theirs = dl + "/theirs.k3j9x0qz.part";
  test::WriteFile(theirs, "x");
  bool foreign = geteuid() == 0 && chown(theirs.c_str(), 12345, 12345) == 0;
  for (const auto& c : cases) age(c.path.back() == '/' ? c.path.substr(0, c.path.size() - 1) : c.path, c.age);
  age(dl + "/l.k3j9x0qz.part", 25h);
  age(theirs, 25h);

  Signal stop;
  stop.Close();
  sweepParts(dl, std::chrono::system_clock::now() - 24h, stop);
  EXPECT_TRUE(exists(cases[0].path)) << "swept after being told to stop";

  sweepParts(dl, std::chrono::system_clock::now() - 24h, Signal());
  for (const auto& c : cases) EXPECT_EQ(exists(c.path), !c.swept) << c.path;
  EXPECT_TRUE(exists(dl + "/l.k3j9x0qz.part"));
  EXPECT_TRUE(exists(dl + "/ln"));
  if (foreign) {
    EXPECT_TRUE(exists(theirs));
  }
}

}  // namespace
}  // namespace qm::files
