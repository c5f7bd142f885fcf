#include "platform/linux/clipboard_uri_list.h"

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

// Another program's list is given up on at the first entry past the limit, and while it
// arrives its complete lines are counted however it is cut into pieces.
TEST(ClipboardURIList, ALongListIsCountedAsItArrivesAndRefusedPastTheLimit) {
  struct Case {
    std::string data;
    bool gnome;
    size_t entries;
  } cases[] = {
      {"file:///a\r\nfile:///b\r\n", false, 2},
      {"# comment\r\n\r\nfile:///a\n\nhttp://x/y\n", false, 2},  // a URI of elsewhere is an entry too
      {"copy\nfile:///a\nfile:///b\n", true, 2},
      {"cut\n", true, 0},
      {"\r\n\r\n", false, 0},
  };
  for (const auto& c : cases) {
    for (size_t piece : {1, 2, 3, 7, 100}) {
      URIListCounter counter(c.gnome);
      size_t n = 0;
      for (size_t end = piece;; end += piece) {
        n = counter.Count(std::string_view(c.data).substr(0, std::min(end, c.data.size())));
        if (end >= c.data.size()) break;
      }
      EXPECT_EQ(n, c.entries) << c.data << " in pieces of " << piece;
    }
    auto decode = [&](size_t most) { return c.gnome ? DecodeGnomeCopiedFiles(c.data, most) : DecodeURIList(c.data, most); };
    ASSERT_TRUE(decode(c.entries).has_value()) << c.data;
    EXPECT_EQ(decode(c.entries)->size(), c.entries) << c.data;
    if (c.entries > 0) {
      EXPECT_FALSE(decode(c.entries - 1).has_value()) << c.data;
    }
  }
  // A line still arriving is not counted yet.
  URIListCounter counter(false);
  EXPECT_EQ(counter.Count("file:///a\r\nfile:///b"), 1u);
  EXPECT_EQ(counter.Count("file:///a\r\nfile:///bc\r\n"), 2u);
}

}  // namespace
}  // namespace qm::platform
