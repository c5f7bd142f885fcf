#include "files/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/format.h"
#include "base/syserror.h"
#include "support/process.h"

namespace qm::files {
namespace {

TEST(Paths, CleanAndBase) {
  struct Case {
    const char* in;
    const char* clean;
    const char* base;
  } cases[] = {
      {"", ".", "."},
      {"/", "/", "/"},
      {"a//b/./c/", "a/b/c", "c"},
      {"/a/../../b", "/b", "b"},
      {"../x/..", "..", ".."},
      {"a/../..", "..", ".."},
      {"./", ".", "."},
      {"/tmp/dir/", "/tmp/dir", "dir"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(baseName(cleanPath(c.in)), c.base) << c.in;
  }
  EXPECT_EQ(baseName("a/b/"), "b");
}

TEST(Paths, PlainShortensPathErrors) {
  Error e = pathError("open", "/some/where/file.txt", ENOENT);
  EXPECT_EQ(e.Message(), "open /some/where/file.txt: No such file or directory");
  Error p = plain(e);
  EXPECT_EQ(p.Message(), "file.txt: No such file or directory");
  EXPECT_TRUE(IsNotExist(p));
  Error wrapped = Errorf("outer: %w", e);
  EXPECT_EQ(plain(wrapped).Message(), "file.txt: No such file or directory");
  Error other = Error::New("not about a path");
  EXPECT_TRUE(plain(other) == other);
}

TEST(Paths, MoveNeverReplaces) {
  test::TempDir dir;
  test::WriteFile(dir / "a", "new");
  test::WriteFile(dir / "b", "old");
  Error e = moveNoReplace(dir / "a", dir / "b");
  EXPECT_TRUE(e.Is(ErrExist)) << e.Message();
  EXPECT_EQ(test::ReadFile(dir / "b"), "old");
  EXPECT_EQ(test::ReadFile(dir / "a"), "new");
  // A link in the way is not followed or replaced either.
  ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  EXPECT_TRUE(moveNoReplace(dir / "a", dir / "link").Is(ErrExist));
  EXPECT_NE(access((dir / "target").c_str(), F_OK), 0);
  // A free name takes it.
  EXPECT_FALSE(moveNoReplace(dir / "a", dir / "c"));
  EXPECT_EQ(test::ReadFile(dir / "c"), "new");
  Error missing = moveNoReplace(dir / "gone", dir / "d");
  EXPECT_FALSE(missing.Is(ErrExist));
  EXPECT_TRUE(IsNotExist(missing));
}

TEST(Paths, MakeDirs) {
  test::TempDir dir;
  EXPECT_FALSE(makeDirs(dir / "x/y/z", 0755));
  struct stat st{};
  ASSERT_EQ(stat((dir / "x/y/z").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_FALSE(makeDirs(dir / "x/y", 0755));
  test::WriteFile(dir / "f", "");
  Error e = makeDirs(dir / "f/sub", 0755);
  ASSERT_TRUE(e);
  EXPECT_EQ(plain(e).Message(), "f: Not a directory");
}

}  // namespace
}  // namespace qm::files
