#include "platform/x11/clipboard_uri_list.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace qm::platform {
namespace {

using Paths = std::vector<std::string>;

TEST(ClipboardURIList, EncodesPathsAsFileURIs) {
  Paths paths = {"/tmp/a b", "/x/100%/é", "/ok-._~/Z9"};
  EXPECT_EQ(EncodeURIList(paths),
            "file:///tmp/a%20b\r\nfile:///x/100%25/%C3%A9\r\nfile:///ok-._~/Z9\r\n");
  EXPECT_EQ(EncodeGnomeCopiedFiles(paths), "copy\nfile:///tmp/a%20b\nfile:///x/100%25/%C3%A9\nfile:///ok-._~/Z9");
  // A relative path is made absolute, as a URI cannot carry one.
  EXPECT_EQ(FileURI("rel"), FileURI((std::filesystem::current_path() / "rel").string()));
}

TEST(ClipboardURIList, DecodesWhatItEncodes) {
  Paths paths = {"/tmp/a b", "/x/100%/é", "/with\nnewline", "/\x01\x7f\xff"};
  EXPECT_EQ(DecodeURIList(EncodeURIList(paths)), paths);
  EXPECT_EQ(DecodeGnomeCopiedFiles(EncodeGnomeCopiedFiles(paths)), paths);
}

TEST(ClipboardURIList, DecodesOneEntryPerURIAndEmptyOnesForWhatIsNotALocalFile) {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  struct Case {
    std::string data;
    Paths want;
  } cases[] = {
      {"file:///a\nfile:///b", {"/a", "/b"}},  // LF only, no final line end
      {"# comment\r\n\r\nfile:///a\r\n", {"/a"}},
      {"FILE:///upper", {"/upper"}},
      {"file:/short/form", {"/short/form"}},
      {"file://localhost/l", {"/l"}},
      {"file://" + std::string(host) + "/mine", {"/mine"}},
      {"file://elsewhere/x\r\nfile:///y", {"", "/y"}},
      {"http://example.invalid/x", {""}},
      {"file:///bad%2", {""}},
      {"file:///bad%zz", {""}},
      {"file:///nul%00", {""}},
      {"file://", {""}},
      {"file:relative", {""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeURIList(c.data), c.want) << c.data;
  }
  EXPECT_EQ(DecodeGnomeCopiedFiles("cut\nfile:///m\nftp://x/y"), (Paths{"/m", ""}));
  EXPECT_TRUE(DecodeGnomeCopiedFiles("copy").empty());
}

// Another program's list arrives in pieces cut anywhere, also inside a scheme, a host, an
// escape or between a carriage return and its line feed: every cut gives what the whole gives.
TEST(ClipboardURIList, AListReadAsItArrivesIsTheSameHoweverItIsCut) {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  struct Case {
    std::string data;
    bool gnome;
    Paths want;
    size_t maxName = SIZE_MAX;
  } cases[] = {
      {"file:///a%20b\r\nFILE://localhost/c%2fd\r\nfile://" + std::string(host) + "/e\r\n", false,
       {"/a b", "/c/d", "/e"}},
      {"file:///in\rside\r\r\nfile:///last\r", false, {"/in\rside\r", "/last"}},
      {"# c\r\n\r\n\r\r\nfile:/\r\nfile:\r\nfile://\r\nfile://elsewhere/x\n", false, {"", "/", "", "", ""}},
      {"file:///x%4\r\nfile:///y%4g\r\nfile:///n%00\r\nfile:///ok", false, {"", "", "", "/ok"}},
      {"file://" + std::string(300, 'h') + "/too-long-a-host\r\nfile:///z", false, {"", "/z"}},
      {"copy\r\nfile:///a\nfile:///b%2Fc", true, {"/a", "/b/c"}},
      {"cut", true, {}},
      // A path is measured as decoded.
      {"file:///abc\r\nfile:///abcd\r\nfile:///a%20cd\r\nfile:///a%20c\r\nfile:/abcde", false,
       {"/abc", "", "", "/a c", ""}, 4},
  };
  for (const auto& c : cases) {
    for (size_t piece : {1, 2, 3, 5, 7, 64}) {
      URIListReader r(c.gnome, 100, c.maxName);
      for (size_t at = 0; at < c.data.size(); at += piece) {
        ASSERT_TRUE(r.Add(std::string_view(c.data).substr(at, piece))) << c.data;
      }
      auto got = r.Finish();
      ASSERT_TRUE(got.has_value()) << c.data;
      EXPECT_EQ(*got, c.want) << c.data << " in pieces of " << piece;
    }
  }
}

// A list with too many entries is refused at the first byte of the entry past the limit;
// comments, blank lines and the gnome form's first line are no entries, a URI of elsewhere is.
TEST(ClipboardURIList, AListPastItsEntriesIsRefusedAtTheFirstByteOfTheEntryPastThem) {
  struct Case {
    std::string data;
    bool gnome;
    size_t entries;
    std::string last;  // where the last entry starts
  } cases[] = {
      {"file:///a\r\nfile:///b\r\n", false, 2, "file:///b"},
      {"# comment\r\n\r\nfile:///a\n\nhttp://x/y\n", false, 2, "http"},
      {"copy\nfile:///a\nfile:///b", true, 2, "file:///b"},
      {"\r\n\r\rx", false, 1, "\rx"},
      {"cut\n", true, 0, ""},
  };
  for (const auto& c : cases) {
    URIListReader enough(c.gnome, c.entries);
    ASSERT_TRUE(enough.Add(c.data)) << c.data;
    auto got = enough.Finish();
    ASSERT_TRUE(got.has_value()) << c.data;
    EXPECT_EQ(got->size(), c.entries) << c.data;
    if (c.entries == 0) continue;
    URIListReader fewer(c.gnome, c.entries - 1);
    size_t refusedAt = c.data.size();
    for (size_t at = 0; at < c.data.size(); ++at) {
      if (!fewer.Add(c.data.substr(at, 1))) {
        refusedAt = at;
        break;
      }
    }
    EXPECT_EQ(refusedAt, c.data.rfind(c.last)) << c.data;
    EXPECT_FALSE(fewer.Add("file:///more\r\n"));
    EXPECT_FALSE(fewer.Finish().has_value()) << c.data;
  }
}

}  // namespace
}  // namespace qm::platform
