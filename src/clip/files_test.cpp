#include "clip/files.h"

#include <gtest/gtest.h>

#include "clip/board.h"
#include "clip/x11_fixture_test.h"

namespace qm::clip {
namespace {

using Paths = std::vector<std::string>;

class X11Files : public X11Desktop {};

TEST_F(X11Files, FilesCopiedByAFileManagerComeBackInOrder) {
  struct Case {
    const char* name;
    std::string target;
    std::string data;
    Paths want;
  } cases[] = {
      {"uri list", "text/uri-list", "file:///tmp/b%20c\r\nfile:///tmp/a\r\n", {"/tmp/b c", "/tmp/a"}},
      {"gnome list", "x-special/gnome-copied-files", "copy\nfile:///home/u/x\nfile:///home/u/%C3%A9", {"/home/u/x", "/home/u/é"}},
      {"cut lists too", "x-special/gnome-copied-files", "cut\nfile:///m", {"/m"}},
      {"what is not a local file is skipped", "text/uri-list",
       "# a comment\r\nhttp://example.invalid/x\r\nfile:///kept\r\nfile://elsewhere/y\r\nfile://localhost/also\r\n",
       {"/kept", "/also"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto other = Copy(c.data, c.target);
    EXPECT_EQ(CopiedFiles(*clipboard), c.want);
  }
}

TEST_F(X11Files, NoFilesForTextOrAnEmptyList) {
  EXPECT_TRUE(CopiedFiles(*clipboard).empty());
  {
    auto other = Copy("/tmp/looks/like/a/path");
    EXPECT_TRUE(CopiedFiles(*clipboard).empty());
  }
  auto other = Copy("# nothing\r\n", "text/uri-list");
  EXPECT_TRUE(CopiedFiles(*clipboard).empty());
}

TEST_F(X11Files, ListAndNameLimits) {
  auto list = [](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "file:///f\r\n";
    return s;
  };
  {
    auto other = Copy(list(kMaxCopiedFiles), "text/uri-list");
    EXPECT_EQ(CopiedFiles(*clipboard).size(), kMaxCopiedFiles);
  }
  {
    auto other = Copy(list(kMaxCopiedFiles + 1), "text/uri-list");
    EXPECT_TRUE(CopiedFiles(*clipboard).empty());
  }
  // Names are measured in UTF-16 units: "/" and then a character of one unit or of two.
  std::string longest = "/" + std::string(kMaxCopiedName - 2, 'a');
  std::string tooLong = longest + "a";
  std::string wide;
  for (size_t i = 0; i < (kMaxCopiedName - 2) / 2; ++i) wide += "\xF0\x9F\x98\x80";  // U+1F600, two units
  std::string wideLongest = "/" + wide;
  std::string wideTooLong = "/a" + wide;
  // Three bytes to a unit, the most that UTF-8 takes: the longest names in bytes.
  std::string euros;
  for (size_t i = 0; i < kMaxCopiedName - 2; ++i) euros += "\xE2\x82\xAC";  // U+20AC, one unit
  std::string eurosLongest = "/" + euros;
  std::string eurosTooLong = eurosLongest + "\xE2\x82\xAC";
  Paths paths = {tooLong, "/short", longest, wideTooLong, wideLongest, eurosTooLong, eurosLongest};
  ASSERT_FALSE(SetFiles(*clipboard, paths));
  EXPECT_EQ(CopiedFiles(*clipboard), (Paths{"/short", longest, wideLongest, eurosLongest}));
}

TEST_F(X11Files, SetFilesIsPastedAsCopiedFiles) {
  ASSERT_FALSE(SetFiles(*clipboard, {"/tmp/one file", "/tmp/twö"}));
  EXPECT_EQ(CopiedFiles(*clipboard), (Paths{"/tmp/one file", "/tmp/twö"}));
  EXPECT_EQ(Paste("text/uri-list").out, "file:///tmp/one%20file\r\nfile:///tmp/tw%C3%B6\r\n");
  // The first line tells file managers to copy the files, not move them.
  EXPECT_EQ(Paste("x-special/gnome-copied-files").out, "copy\nfile:///tmp/one%20file\nfile:///tmp/tw%C3%B6");
  // Files are not text.
  EXPECT_FALSE(SystemBoard(clipboard.get()).ReadText().has_value());
}

TEST_F(X11Files, ListsThatCannotBePutThereLeaveTheClipboardAlone) {
  auto other = Copy("kept");
  struct Case {
    const char* name;
    Paths paths;
    const char* want;
  } cases[] = {
      {"no paths", {}, "clipboard: no files to put on it"},
      {"a NUL in a path", {"/ok", std::string("/b\0d", 4)}, "invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = SetFiles(*clipboard, c.paths);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(Paste().out, "kept");
  }
  clipboard->SetFaults({.busy = true});
  Error err = SetFiles(*clipboard, {"/a"});
  EXPECT_TRUE(CopiedFiles(*clipboard).empty());
  clipboard->SetFaults({});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "clipboard: another program is using it");
  EXPECT_EQ(Paste().out, "kept");
}

TEST_F(X11Files, ARefusedListLeavesTheClipboardEmpty) {
  auto other = Copy("before");
  clipboard->SetFaults({.refuse = true});
  Error err = SetFiles(*clipboard, {"/a", "/b"});
  clipboard->SetFaults({});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "clipboard: the files were refused");
  EXPECT_NE(Paste().status, 0);
  EXPECT_TRUE(CopiedFiles(*clipboard).empty());
}

}  // namespace
}  // namespace qm::clip
