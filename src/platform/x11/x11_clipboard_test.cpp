#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/x11/clipboard.h"
#include "support/eventually.h"
#include "support/no_threads.h"
#include "support/process.h"
#include "support/xclip.h"
#include "support/xserver.h"

// Last: its macros (None, Bool) clash with the test framework.
#include <X11/Xlib.h>

namespace qm::platform {
namespace {

TEST(X11Clipboard, WithoutAServerThereIsNoClipboard) {
  auto cb = NewX11Clipboard("unix:/nonexistent-qm-socket:0");
  EXPECT_EQ(cb->Seq(), 0u);
  EXPECT_FALSE(cb->HasText());
  EXPECT_FALSE(cb->Open());
  EXPECT_FALSE(cb->Text(100).has_value());
  EXPECT_FALSE(cb->Empty());
  EXPECT_FALSE(cb->SetText("x"));
}

// On a system out of threads the connection, which needs a thread to answer other programs,
// is not made: there is no clipboard, as without a server, until threads can start again.
TEST(X11Clipboard, WithoutAThreadThereIsNoClipboardUntilOneCanStart) {
  test::ExpectInChild([] {
    auto x = std::make_unique<test::Xvfb>(320, 240);
    if (!x->ok()) return false;
    auto cb = NewX11Clipboard(x->display());
    test::LeaveRoomForThreads();
    bool none = cb->Seq() == 0 && !cb->Open() && !cb->Empty();
    test::GiveBackRoom();
    bool back = test::Eventually([&] { return cb->Seq() != 0; }) && cb->Open() && cb->Empty() && cb->SetText("back");
    cb->Close();
    cb.reset();
    x.reset();
    return none && back;
  });
}

TEST(X11Clipboard, OneThreadAtATimeHasItOpen) {
  test::Xvfb x(320, 240);
  ASSERT_TRUE(x.ok());
  auto cb = NewX11Clipboard(x.display());
  ASSERT_TRUE(cb->Open());
  bool other = true;
  std::thread([&] { other = cb->Open(); }).join();
  EXPECT_FALSE(other);
  cb->Close();
  std::thread([&] {
    other = cb->Open();
    if (other) cb->Close();
  }).join();
  EXPECT_TRUE(other);
}

// Losing the X server must not take the process with it (Xlib's own handlers would end it).
TEST(X11Clipboard, LosingTheServerLeavesAnEmptyClipboard) {
  auto x = std::make_unique<test::Xvfb>(320, 240);
  ASSERT_TRUE(x->ok());
  auto cb = NewX11Clipboard(x->display());
  ASSERT_TRUE(cb->Open());
  ASSERT_TRUE(cb->Empty());
  ASSERT_TRUE(cb->SetText("held"));
  cb->Close();
  ASSERT_EQ(cb->Text(100).value_or(""), "held");
  x.reset();
  EXPECT_FALSE(cb->HasText());
  EXPECT_FALSE(cb->Text(100).has_value());
  EXPECT_FALSE(cb->Open());
  EXPECT_FALSE(cb->Empty());
}

// A program that asks and goes away before the answer: answering its window fails, which
// Xlib's default handlers would answer by ending the process; we go on serving others.
TEST(X11Clipboard, ARequestorThatVanishesIsGivenUp) {
  test::Xvfb x(320, 240);
  ASSERT_TRUE(x.ok());
  auto cb = NewX11Clipboard(x.display());
  for (const std::string& text : {std::string("small"), std::string(4 << 20, 'b')}) {
    ASSERT_TRUE(cb->Open());
    ASSERT_TRUE(cb->Empty());
    ASSERT_TRUE(cb->SetText(text));
    cb->Close();
    Display* d = XOpenDisplay(x.display().c_str());
    ASSERT_NE(d, nullptr);
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, "UTF8_STRING", False),
                      XInternAtom(d, "P", False), w, CurrentTime);
    XDestroyWindow(d, w);
    XSync(d, False);
    // The connection stays open meanwhile: closed, its window ids could be handed to xclip,
    // which would then receive the answer meant for the vanished window.
    auto pasted = test::XclipPaste(x.display());
    EXPECT_EQ(pasted.out.size(), text.size());
    XCloseDisplay(d);
  }
}

// Work that ends after main has returned (a pool's threads, a later static's destructor) may
// still ask the desktop's clipboard: it must not have been torn down beneath them, and its thread
// must be out of Xlib before Xlib itself ends. Only the sanitizer builds see a read of what was
// freed, or that race; there the program fails. It is a program of its own, so that it ends as
// one does, with none of this process's threads.
TEST(X11Clipboard, TheDesktopsClipboardIsStillThereAsTheProcessEnds) {
  test::Xvfb x(320, 240);
  ASSERT_TRUE(x.ok());
  auto run = test::RunProgram({test::BuiltProgram("platform_test_clipboard_exit")}, {{"DISPLAY", x.display()}});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

}  // namespace
}  // namespace qm::platform
