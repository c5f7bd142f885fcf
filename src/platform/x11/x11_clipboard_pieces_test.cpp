// Another program's file list that comes in pieces (INCR): it is decoded as the pieces come,
// and given up on at the piece that passes a limit, with no further piece asked for.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11/clipboard.h"
#include "support/eventually.h"
#include "support/xserver.h"

// Last: its macros (None, Bool) clash with the test framework.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace qm::platform {
namespace {

int ignoreErrors(Display*, XErrorEvent*) { return 0; }

// Owns the clipboard with a file list offered as text/uri-list, always answered in the pieces
// given after an INCR property announcing `announced` bytes. Counts the pieces it sends (the
// empty last one too) and sees the requestor's window go.
class PiecesOwner {
 public:
  PiecesOwner(const std::string& display, std::vector<std::string> pieces, long announced)
      : pieces_(std::move(pieces)), announced_(announced) {
    d_ = XOpenDisplay(display.c_str());
    if (!d_) return;
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    targets_ = XInternAtom(d_, "TARGETS", False);
    uriList_ = XInternAtom(d_, "text/uri-list", False);
    incr_ = XInternAtom(d_, "INCR", False);
    XSetSelectionOwner(d_, clipboard_, w_, CurrentTime);
    owned_ = XGetSelectionOwner(d_, clipboard_) == w_;
    thread_ = std::thread([this] { serve(); });
  }
  ~PiecesOwner() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (d_) XCloseDisplay(d_);
  }

  bool ok() const { return owned_; }
  int sent() const { return sent_; }
  bool requestorGone() const { return gone_; }

 private:
  void serve() {
    while (!stop_) {
      while (XPending(d_) > 0) {
        XEvent ev;
        XNextEvent(d_, &ev);
        handle(ev);
      }
      XFlush(d_);
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      poll(&p, 1, 10);
    }
  }

  void handle(const XEvent& ev) {
    if (ev.type == SelectionRequest) {
      const XSelectionRequestEvent& r = ev.xselectionrequest;
      Atom given = r.property;
      if (r.target == targets_) {
        long list[] = {static_cast<long>(targets_), static_cast<long>(uriList_)};
        XChangeProperty(d_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), 2);
      } else if (r.target == uriList_) {
        XSelectInput(d_, r.requestor, PropertyChangeMask | StructureNotifyMask);
        requestor_ = r.requestor;
        prop_ = r.property;
        next_ = 0;
        XChangeProperty(d_, r.requestor, r.property, incr_, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&announced_), 1);
      } else {
        given = None;
      }
      XEvent reply{};
      reply.xselection = {SelectionNotify, 0, True, d_, r.requestor, r.selection, r.target, given, r.time};
      XSendEvent(d_, r.requestor, False, NoEventMask, &reply);
    } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete && ev.xproperty.window == requestor_ &&
               ev.xproperty.atom == prop_ && next_ <= pieces_.size()) {
      // The requestor took what was there: the next piece, or the empty one that ends it.
      const std::string none;
      const std::string& piece = next_ < pieces_.size() ? pieces_[next_] : none;
      XChangeProperty(d_, requestor_, prop_, uriList_, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(piece.data()), static_cast<int>(piece.size()));
      ++next_;
      ++sent_;
    } else if (ev.type == DestroyNotify && ev.xdestroywindow.window == requestor_) {
      gone_ = true;
    }
  }

  std::vector<std::string> pieces_;
  long announced_;
  Display* d_ = nullptr;
  Window w_ = 0;
  Atom clipboard_ = 0, targets_ = 0, uriList_ = 0, incr_ = 0;
  bool owned_ = false;
  Window requestor_ = 0;
  Atom prop_ = 0;
  size_t next_ = 0;
  std::atomic<int> sent_{0};
  std::atomic<bool> gone_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::vector<std::string> cut(const std::string& s, size_t piece) {
  std::vector<std::string> out;
  for (size_t at = 0; at < s.size(); at += piece) out.push_back(s.substr(at, piece));
  return out;
}

std::string lines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "file:///tmp/f-" + std::to_string(1000 + i) + "\r\n";  // 20 bytes each
  return s;
}

TEST(X11ClipboardPieces, AListIsGivenUpOnAtThePieceThatPassesALimitAndNoFurtherPieceIsAskedFor) {
  test::Xvfb x(320, 240);
  ASSERT_TRUE(x.ok());
  auto cb = NewX11Clipboard(x.display());
  ASSERT_NE(cb->Seq(), 0u);
  // A requestor we give up on may be written to after its window went, as the owner would.
  auto before = XSetErrorHandler(ignoreErrors);
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    long announced;
    size_t maxBytes, maxEntries;
    std::vector<std::string> want;  // empty: nothing given
    int sent;
  } cases[] = {
      // Cut inside an escape and between a carriage return and its line feed.
      {"within the limits", {"file:///a%", "20b\r", "\nfile:///c\r\n"}, 10, 100, 10, {"/a b", "/c"}, 4},
      {"announced larger than the limit", cut(lines(200), 1000), 4000, 3000, 1000, {}, 0},
      {"the piece past the bytes", cut(lines(200), 1000), 0, 2500, 1000, {}, 3},
      {"the piece past the entries", cut(lines(20), 100), 0, 3000, 7, {}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PiecesOwner owner(x.display(), c.pieces, c.announced);
    ASSERT_TRUE(owner.ok());
    ASSERT_TRUE(test::Eventually([&] { return cb->HasFiles(); }));
    ASSERT_TRUE(cb->Open());
    auto files = cb->Files(c.maxBytes, c.maxEntries, 4096);
    cb->Close();
    if (c.want.empty()) {
      EXPECT_FALSE(files.has_value());
      // The window read into is made anew after a reading given up on: once the owner has
      // seen it go, it has answered everything that was asked of it.
      EXPECT_TRUE(test::Eventually([&] { return owner.requestorGone(); }));
    } else {
      EXPECT_EQ(files, c.want);
    }
    EXPECT_EQ(owner.sent(), c.sent);
  }
  XSetErrorHandler(before);
}

}  // namespace
}  // namespace qm::platform
