// The shell operations: opening, the pickers' seams and files held against changes.
#include "platform/shell.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "base/syserror.h"
#include "platform/process.h"
#include "platform/services/elevation.h"
#include "support/process.h"

namespace qm::platform {
namespace {

using namespace std::chrono_literals;

class ShellSeams : public ::testing::Test {
 protected:
  void SetUp() override {
    SetShellOpener([this](const std::string& verb, const std::string& target) { opened_.push_back(verb + " " + target); });
  }
  void TearDown() override {
    SetShellOpener(nullptr);
    SetPickerHandler(nullptr);
  }
  std::vector<std::string> opened_;
  test::TempDir dir_;
};

TEST_F(ShellSeams, OpensOnlyWebAddressesAndExistingFolders) {
  for (const char* a : {"https://example.org/download", "http://127.0.0.1:8080/x", "HTTPS://example.org",
                        "Http://example.org", "mailto:a@example.org", "file:///etc/passwd", "/etc", "", "https:"}) {
    openURL(a);
  }
  std::string file = dir_ / "file";
  test::WriteFile(file, "x");
  for (const std::string& f : {dir_.path(), file, dir_ / "missing", std::string()}) showFolder(f);
  EXPECT_EQ(opened_, (std::vector<std::string>{"open https://example.org/download", "open http://127.0.0.1:8080/x",
                                               "explore " + dir_.path()}));
}

TEST_F(ShellSeams, PickersCancelWithoutAnAnswerAndTakeScriptedOnes) {
  EXPECT_EQ(browseFolder("Choose", dir_.path()), (std::pair<std::string, bool>{"", false}));
  EXPECT_TRUE(pickFiles("Send files").empty());

  std::vector<PickerRequest> asked;
  std::optional<std::vector<std::string>> answer;
  SetPickerHandler([&](const PickerRequest& r) {
    asked.push_back(r);
    return answer;
  });
  std::filesystem::create_directories(dir_ / "a/b");
  std::string f1 = dir_ / "a/one.txt", f2 = dir_ / "a/two.txt";
  test::WriteFile(f1, "1");
  test::WriteFile(f2, "2");

  // The start folder is the nearest one that exists; with only the root there, none is given.
  answer = std::vector<std::string>{dir_ / "a/b"};
  EXPECT_EQ(browseFolder("Choose where", dir_ / "a/b/not/yet/there"), (std::pair<std::string, bool>{dir_ / "a/b", true}));
  answer = std::nullopt;
  EXPECT_FALSE(browseFolder("Choose where", "/no-such-top/x/y").second);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_TRUE(asked[0].folders);
  EXPECT_EQ(asked[0].title, "Choose where");
  EXPECT_EQ(asked[0].startFolder, dir_ / "a/b");
  EXPECT_EQ(asked[1].startFolder, "");

  // Files come back in order; what does not exist as a file is left out; cancel is empty.
  answer = std::vector<std::string>{f2, dir_ / "a/gone.txt", dir_ / "a", f1};
  EXPECT_EQ(pickFiles("Send files to the remote computer"), (std::vector<std::string>{f2, f1}));
  EXPECT_FALSE(asked.back().folders);
  EXPECT_EQ(asked.back().okLabel, "Send");
  answer = std::nullopt;
  EXPECT_TRUE(pickFiles("Send").empty());
}

// Copies a system program under `dir`.
std::string copyProgram(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  chmod(to.c_str(), 0755);
  return to;
}

TEST(HoldFile, KeepsTheBytesItWasGivenWhateverHappensToTheFile) {
  test::TempDir dir;
  std::string path = copyProgram("/bin/true", dir / "step");
  auto held = holdFile(path);
  ASSERT_TRUE(held.ok()) << held.error().Message();
  std::string before = test::ReadFile(path);

  // Someone replaces the file after the hold: the hold still gives the old bytes and runs them.
  std::filesystem::remove(path);
  copyProgram("/bin/false", path);
  EXPECT_EQ(test::ReadFile((*held)->Path()), before);
  EXPECT_EQ(test::RunProgram({path}).status, 1);
  SpawnOptions o;
  o.argv = {"step"};
  o.programFd = (*held)->Fd();
  auto p = Process::Spawn(o);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ((*p)->Wait(), 0);

  // Nobody can change the held copy, not even through its own descriptor.
  int fd = ::open((*held)->Path().c_str(), O_WRONLY);
  if (fd >= 0) {
    EXPECT_LT(::write(fd, "x", 1), 0);
    EXPECT_EQ(errno, EPERM);
    close(fd);
  }
  EXPECT_NE(ftruncate((*held)->Fd(), 0), 0);
  EXPECT_EQ(HeldFileDescriptor((*held)->Path()), (*held)->Fd());
  EXPECT_EQ(HeldFileDescriptor("/proc/self/fd/x"), -1);
  EXPECT_EQ(HeldFileDescriptor(path), -1);

  EXPECT_TRUE(IsNotExist(holdFile(dir / "missing").error()));
  EXPECT_FALSE(holdFile(dir.path()).ok());
}

}  // namespace
}  // namespace qm::platform
