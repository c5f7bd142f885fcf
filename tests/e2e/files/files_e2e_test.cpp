// A file transfer between this process and a peer process that is killed mid-file: the survivor
// ends its batch as failed, and the receiving folder never holds a half file under its final name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "files/manager.h"
#include "files/paths.h"
#include "files/test_access.h"
#include "support/process.h"
#include "support/stream_channel.h"

namespace qm::files {
namespace {

using namespace std::chrono_literals;


bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10000ms) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

class KilledPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    sock_ = tmp_ / "peer.sock";
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_.c_str());
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener_, 1), 0);
    std::string data(48 << 20, '\0');
    std::mt19937 rng(9);
    for (auto& c : data) c = static_cast<char>(rng());
    test::WriteFile(tmp_ / "big.bin", data);
  }
  void TearDown() override {
    disconnect();
    close(listener_);
  }

  // Ends the connection with the peer; no message reaches the Manager once it goes.
  void disconnect() {
    if (ch_) ch_->Close();
    if (ch_) ch_->Wait();
    m_.reset();
    ch_.reset();
  }

  // Starts the peer and connects this side's Manager to it.
  void connect(const std::vector<std::string>& args, bool unasked, const std::string& dir) {
    std::vector<std::string> argv = {test::BuiltProgram("files_peer"), sock_};
    argv.insert(argv.end(), args.begin(), args.end());
    peer_ = test::Child(argv, {}, tmp_ / "peer.log");
    pollfd p{listener_, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << test::ReadFile(tmp_ / "peer.log");
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    ch_ = std::make_unique<test::StreamChannel>(fd);
    Options o;
    o.Send = [this](std::span<const uint8_t> m) { return ch_->Send(m); };
    o.Buffered = [this] { return ch_->Buffered(); };
    o.Access = std::make_shared<testing::FolderAccess>(dir, dir + "/.staging");
    o.Unasked = unasked;
    o.Done = ch_->Done();
    m_ = Manager::New(std::move(o));
    ch_->Start([this](const Bytes& msg) { m_->Handle(msg); });
  }

  Transfer only() {
    auto l = m_->Transfers();
    return l.size() == 1 ? l[0] : Transfer{};
  }

  test::TempDir tmp_;
  std::string sock_;
  int listener_ = -1;
  test::Child peer_;
  std::unique_ptr<test::StreamChannel> ch_;
  std::unique_ptr<Manager> m_;
};

TEST_F(KilledPeer, AKilledReceiverLeavesOnlyItsPartFile) {
  std::string theirs = tmp_ / "theirs";
  ASSERT_FALSE(makeDirs(theirs, 0755));
  connect({"receive", theirs, "slow"}, false, tmp_ / "mine");
  ASSERT_FALSE(m_->SendFiles({tmp_ / "big.bin"}));
  // Part of the file has arrived there.
  ASSERT_TRUE(eventually([&] {
    auto e = entries(theirs);
    struct stat st{};
    return e.size() == 1 && stat((theirs + "/" + e[0]).c_str(), &st) == 0 && st.st_size > 0;
  })) << test::ReadFile(tmp_ / "peer.log");
  kill(peer_.pid(), SIGKILL);
  ASSERT_TRUE(eventually([&] { return only().State == StateFailed; }));
  EXPECT_EQ(only().Err, "the connection ended");
  auto e = entries(theirs);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].rfind("big.bin.", 0), 0u) << e[0];
  EXPECT_EQ(e[0].substr(e[0].size() - 5), ".part") << e[0];

  // A day later a receiver on that folder sweeps it once the first file lands there.
  std::string part = theirs + "/" + e[0];
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = time(nullptr) - 25 * 3600;
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(utimensat(AT_FDCWD, part.c_str(), ts, 0), 0);
  disconnect();
  peer_ = test::Child();
  test::WriteFile(tmp_ / "small.txt", "small");
  connect({"receive", theirs}, false, tmp_ / "mine");
  ASSERT_FALSE(m_->SendFiles({tmp_ / "small.txt"}));
  ASSERT_TRUE(eventually([&] { return only().State >= StateDone; }));
  EXPECT_EQ(only().State, StateDone) << only().Err;
  EXPECT_TRUE(eventually([&] { return access(part.c_str(), F_OK) != 0; })) << part;
  EXPECT_EQ(entries(theirs), std::vector<std::string>{"small.txt"});
}

TEST_F(KilledPeer, AKilledSenderLeavesNoHalfFileHere) {
  std::string mine = tmp_ / "mine";
  ASSERT_FALSE(makeDirs(mine, 0755));
  connect({"send", tmp_ / "big.bin", "slow"}, true, mine);
  ASSERT_TRUE(eventually([&] { return only().Done > 0; })) << test::ReadFile(tmp_ / "peer.log");
  EXPECT_EQ(entries(mine).size(), 1u);
  kill(peer_.pid(), SIGKILL);
  ASSERT_TRUE(eventually([&] { return only().State == StateFailed; }));
  EXPECT_EQ(only().Err, "the connection ended");
  EXPECT_TRUE(eventually([&] { return entries(mine).empty(); }));
}

TEST_F(KilledPeer, AWholeFileCrossesBetweenProcesses) {
  std::string mine = tmp_ / "mine";
  connect({"send", tmp_ / "big.bin"}, true, mine);
  ASSERT_TRUE(eventually([&] { return only().State >= StateDone; }, 60000ms));
  EXPECT_EQ(only().State, StateDone) << only().Err;
  EXPECT_TRUE(test::ReadFile(mine + "/big.bin") == test::ReadFile(tmp_ / "big.bin"));
}

}  // namespace
}  // namespace qm::files
