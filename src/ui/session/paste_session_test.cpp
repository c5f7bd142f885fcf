// Pasting across and the file strip inside the session window, without a display: a real viewer
// session on an in-memory connection whose far end is a real host-side file-transfer Manager,
// frames laid out headless, and the keys the host is sent read off its end.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include "files/test_access.h"
#include "platform/shell.h"
#include "rtc/pipe.h"
#include "support/eventually.h"
#include "support/process.h"
#include "ui/kit/testing.h"
#include "ui/session/keymap.h"
#include "ui/session/paste_fakes_test.h"
#include "ui/session/session_window.h"
#include "viewer/testing.h"

namespace qm::ui {
namespace {

using namespace std::chrono_literals;
using test::Eventually;
using testing::KeyEvent;
using testing::SentKey;


class PastingInTheWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [v, h] = rtc::Pipe();
    hostEnd_ = h;
    files::Options ho;
    ho.Send = [this](std::span<const uint8_t> m) { return hostEnd_->Send(m); };
    ho.Access = std::make_shared<files::testing::FolderAccess>(dir_ / "host/Downloads", dir_ / "host/staging");
    ho.Unasked = true;
    ho.Pasted = [this](const std::vector<std::string>& paths) {
      std::lock_guard<std::mutex> lk(mu_);
      pasted_ = paths;
      return Error();
    };
    ho.Done = hostEnd_->Done();
    host_ = files::Manager::New(std::move(ho));
    // The host's end: file messages to its Manager, keys noted.
    pump_ = std::thread([this] {
      for (;;) {
        auto m = hostEnd_->Recv();
        if (!m.ok()) return;
        if (m->empty()) continue;
        if (proto::IsFile(*m)) host_->Handle(*m);
        uint16_t vk, scan;
        bool down, ext;
        if ((*m)[0] == proto::type::Key && proto::ParseKey(*m, &vk, &scan, &down, &ext)) {
          std::lock_guard<std::mutex> lk(mu_);
          keys_.push_back({vk, down});
        }
      }
    });
    session_ = viewer::Session::New(
        v, "HOST-ID", std::make_shared<files::testing::FolderAccess>(dir_ / "viewer/Downloads", dir_ / "viewer/staging"));
    w_.s = session_.get();
    w_.title = "Office PC";
    w_.th = newTheme();
    w_.hook.registerSink = nullptr;
    w_.parts = pasteParts(*session_);
    w_.files = std::make_unique<FileStrip>(FileOps{[this] { return picked_; }, nullptr});
    PasterSeams seams;
    seams.board = &board_;
    seams.copied = [this] {
      std::lock_guard<std::mutex> lk(mu_);
      return copied_;
    };
    seams.virtualBoard = [this]() -> Result<std::unique_ptr<PasteBoard>> {
      return std::unique_ptr<PasteBoard>(new testing::FakeVirtual(virt_));
    };
    w_.paste = newPaster(*w_.parts.keys, *w_.parts.files, w_.title, [this] { return w_.capture.load(); },
                         [this] { return session_->Info().first.Files; }, nullptr, seams);
  }
  void TearDown() override {
    w_.paste.reset();
    w_.files.reset();
    session_->Close();
    hostEnd_->Close();
    pump_.join();
  }

  void hostInfo(bool files) {
    proto::Info i;
    i.Version = 1;
    i.Hostname = "office-pc";
    i.AllowInput = true;
    i.Files = files;
    i.Displays.push_back({0, 1920, 1080, true, "DISPLAY1"});
    uint64_t before = session_->Info().second;
    ASSERT_FALSE(hostEnd_->Send(proto::JSON(proto::type::HostInfo, i)));
    ASSERT_TRUE(Eventually([&] { return session_->Info().second > before; }));
    w_.configure(true, false);
    ASSERT_TRUE(w_.capture.load());
  }
  // A picture, over which the window's own key events are taken.
  void picture() {
    ASSERT_FALSE(hostEnd_->Send(proto::FrameBegin(1, 640, 480)));
    ASSERT_FALSE(hostEnd_->Send(viewer::testing::Tile(0, 0, 64, 64, 200, 30, 30)));
    ASSERT_FALSE(hostEnd_->Send(proto::FrameEnd(1)));
    ASSERT_TRUE(Eventually([&] {
      viewer::Picture p;
      return session_->Snapshot(&p, 0) != 0;
    }));
  }
  void copyHere(std::vector<std::string> paths) {
    std::lock_guard<std::mutex> lk(mu_);
    copied_ = std::move(paths);
    board_.seq++;
  }
  std::vector<SentKey> keys() {
    std::lock_guard<std::mutex> lk(mu_);
    return keys_;
  }
  std::vector<std::string> pasted() {
    std::lock_guard<std::mutex> lk(mu_);
    return pasted_;
  }
  const Tree& frame(std::deque<InputEvent> input = {}) {
    return hl_.Run({1000, 700}, [this](const Ctx& ctx) { return w_.layout(ctx); }, std::move(input));
  }

  test::TempDir dir_;
  std::shared_ptr<rtc::Conn> hostEnd_;
  std::unique_ptr<files::Manager> host_;
  std::thread pump_;
  std::unique_ptr<viewer::Session> session_;
  testing::NumberBoard board_;
  std::shared_ptr<testing::FakeVirtual::State> virt_ = std::make_shared<testing::FakeVirtual::State>();
  std::mutex mu_;
  std::vector<std::string> copied_, pasted_;
  std::vector<SentKey> keys_;
  std::vector<std::string> picked_;
  SessionWin w_;
  testing::Headless hl_;
};

TEST_F(PastingInTheWindow, CtrlVWithFilesCopiedHereLandsThemOnTheHostsClipboardAndPastesThere) {
  struct Case {
    const char* what;
    bool hook;  // keys from the keyboard hook's sink, else the window's own key events
  } cases[] = {{"through the hook", true}, {"through the window's keys", false}};
  picture();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hostInfo(true);
    std::string file = dir_ / ("mine" + std::to_string(++n) + ".txt");
    test::WriteFile(file, "mine " + std::to_string(n));
    copyHere({file});
    size_t before = keys().size();
    if (c.hook) {
      EXPECT_TRUE(w_.onKey(0xA2, 0, true, false));
      EXPECT_TRUE(w_.onKey(0x56, 0, true, false));
      EXPECT_TRUE(w_.onKey(0x56, 0, false, false));
      EXPECT_TRUE(w_.onKey(0xA2, 0, false, false));
    } else {
      frame({KeyEvent(GLFW_KEY_LEFT_CONTROL, true), KeyEvent(GLFW_KEY_V, true), KeyEvent(GLFW_KEY_V, false),
             KeyEvent(GLFW_KEY_LEFT_CONTROL, false)});
    }
    // The host puts the file on its clipboard, then is typed the paste.
    ASSERT_TRUE(Eventually([&] { return pasted().size() == 1; }));
    EXPECT_EQ(test::ReadFile(pasted()[0]), "mine " + std::to_string(n));
    ASSERT_TRUE(Eventually([&] { return keys().size() >= before + 6; })) << keys().size();
    // Ctrl as the user pressed it (the hook tells the left one; the key map the plain one), then
    // the paste typed once the file lay there, Ctrl added for it.
    uint16_t ctrl = c.hook ? 0xA2 : vkFromName(keyName(GLFW_KEY_LEFT_CONTROL))->vk;
    auto k = keys();
    EXPECT_EQ(std::vector<SentKey>(k.begin() + long(before), k.end()),
              (std::vector<SentKey>{{ctrl, true}, {ctrl, false}, {0x11, true}, {0x56, true}, {0x56, false}, {0x11, false}}));
    // The batch's row went once the paste was typed there; no note is left.
    ASSERT_TRUE(Eventually([&] { return session_->Files().Transfers().empty(); }));
    const Tree& t = frame();
    for (const Node* n : t.All("text")) EXPECT_EQ(n->text.find("mine"), std::string::npos) << n->text;
    EXPECT_EQ(w_.paste->notice(), "");
    std::lock_guard<std::mutex> lk(mu_);
    pasted_.clear();
  }
}

TEST_F(PastingInTheWindow, TheStripSitsBetweenTheToolbarAndThePicture) {
  hostInfo(true);
  const Tree& bare = frame();
  const Node* waiting = bare.Find("Waiting for the remote screen\xE2\x80\xA6", "text");
  ASSERT_NE(waiting, nullptr);
  int barBottom = 0;
  for (const Node* n : bare.All("fill")) {
    if (n->slot == Slot::Card && n->rect.min.y == 0) barBottom = n->rect.max.y;
  }
  ASSERT_GT(barBottom, 0);
  const int screenWithout = waiting->rect.min.y;

  std::string file = dir_ / "report.pdf";
  test::WriteFile(file, std::string(3000, 'r'));
  host_->Announce({file});
  ASSERT_TRUE(Eventually([&] { return session_->Files().Offered().second; }));
  const Tree& t = frame();
  const Node* offer = t.Find("report.pdf copied on Office PC · 3 KB", "text");
  ASSERT_NE(offer, nullptr) << t.JSON();
  EXPECT_GT(offer->rect.min.y, barBottom);
  const Node* stripBack = nullptr;
  for (const Node* n : t.All("fill")) {
    if (n->slot == Slot::Card && n->rect.min.y == barBottom) stripBack = n;
  }
  ASSERT_NE(stripBack, nullptr);
  EXPECT_TRUE(stripBack->rect.Contains(offer->rect));
  const Node* moved = t.Find("Waiting for the remote screen\xE2\x80\xA6", "text");
  ASSERT_NE(moved, nullptr);
  EXPECT_NEAR(moved->rect.min.y - screenWithout, stripBack->rect.H() / 2.0, 1);  // centred in what is left
}

TEST_F(PastingInTheWindow, SendFilesIsInTheToolbarWhileTheHostTakesFilesAndAPickerExists) {
  hostInfo(false);
  EXPECT_EQ(frame().Find("Send files", "button"), nullptr);
  hostInfo(true);
  ASSERT_NE(frame().Find("Send files", "button"), nullptr);
  std::string file = dir_ / "letter.txt";
  test::WriteFile(file, "Dear host");
  picked_ = {file};
  w_.files->send.Click();
  ASSERT_TRUE(Eventually([&] {
    return frame().Find("Sent letter.txt to Office PC, saved in " + dir_ / "host/Downloads", "text") != nullptr;
  }));
  EXPECT_EQ(test::ReadFile(dir_ / "host/Downloads/letter.txt"), "Dear host");
  // Without a picker there is no button.
  w_.files->ops.Pick = nullptr;
  EXPECT_EQ(frame().Find("Send files", "button"), nullptr);
}

}  // namespace
}  // namespace qm::ui
