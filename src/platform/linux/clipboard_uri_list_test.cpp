#include "platform/linux/clipboard_uri_list.h"

#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
}  // namespace qm::platform
