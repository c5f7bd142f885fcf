// The clipboard over the X11 CLIPBOARD selection. What X11 lacks of the clipboard the program
// was designed on is kept here: opening it is a lock that one thread holds at a time, and the
// change number counts every change, ours at once and other programs' from XFixes notices.
#include <atomic>
#include <chrono>
#include <mutex>

#include "base/wait.h"
#include "platform/x11/clipboard.h"
#include "platform/x11/x11_clipboard_selection.h"

namespace qm::platform {

namespace {

constexpr auto kReconnectEvery = std::chrono::seconds(1);

class X11Clipboard final : public Clipboard {
 public:
  explicit X11Clipboard(std::string display) : display_(std::move(display)) {}

  uint32_t Seq() override { return conn() ? seq_.load() : 0; }

  bool HasText() override {
    auto c = live();
    return c && c->Offers().text;
  }
  bool HasFiles() override {
    auto c = live();
    return c && c->Offers().files;
  }

  bool Open() override {
    if (busy_ || !live()) return false;
    return openMu_.try_lock();
  }
  void Close() override { openMu_.unlock(); }

  std::optional<std::string> Text(size_t maxBytes) override {
    auto c = live();
    if (!c) return std::nullopt;
    return c->Text(maxBytes);
  }
  std::optional<std::vector<std::string>> Files(size_t maxBytes, size_t maxEntries, size_t maxName) override {
    auto c = live();
    if (!c) return std::nullopt;
    return c->Files(maxBytes, maxEntries, maxName);
  }

  bool Empty() override {
    auto c = live();
    return c && c->Empty();
  }
  bool SetText(const std::string& text) override {
    auto c = live();
    return !refuse_ && c && c->SetText(text);
  }
  bool SetFiles(const std::vector<std::string>& paths) override {
    auto c = live();
    return !refuse_ && c && c->SetFiles(paths);
  }

  uint32_t OfferLate(std::shared_ptr<LateFiles> files) override {
    auto c = live();
    if (busy_ || !c || !openMu_.try_lock()) return kClipboardCantOpen;
    bool ok = !refuse_ && c->OfferLate(std::move(files));
    openMu_.unlock();
    return ok ? 0 : kClipboardCantSet;
  }
  bool HoldsLate(const LateFiles* files) override {
    auto c = live();
    return c && c->HoldsLate(files);
  }
  uint32_t WithdrawLate(const LateFiles* files) override {
    auto c = live();
    if (busy_ || !c || !openMu_.try_lock()) return kClipboardCantOpen;
    c->WithdrawLate(files);
    openMu_.unlock();
    return 0;
  }

  void SetFaults(const Faults& f) override {
    busy_ = f.busy;
    refuse_ = f.refuse;
  }

  // Closes the connection for good, its thread joined: from now on there is no clipboard.
  void End() {
    std::shared_ptr<X11ClipboardSelection> c;
    {
      std::lock_guard<std::mutex> lk(connMu_);
      ended_ = true;
      c = std::move(conn_);
    }
    c.reset();  // its thread joined and its displays closed outside the lock
  }

 private:
  void changed() {
    if (seq_.fetch_add(1) + 1 == 0) seq_.fetch_add(1);  // 0 means no clipboard
  }

  // The current connection, possibly dead; a new one when it is lost or was never made.
  std::shared_ptr<X11ClipboardSelection> conn() {
    std::lock_guard<std::mutex> lk(connMu_);
    if (ended_) return nullptr;
    if (conn_ && !conn_->Dead()) return conn_;
    auto now = SteadyClock::now();
    if (now < nextTry_) return conn_;
    nextTry_ = now + kReconnectEvery;
    std::shared_ptr<X11ClipboardSelection> c = X11ClipboardSelection::Open(display_, [this] { changed(); });
    if (!c) return conn_;
    conn_ = std::move(c);
    changed();  // whatever the clipboard held before is not what it holds now
    return conn_;
  }

  std::shared_ptr<X11ClipboardSelection> live() {
    auto c = conn();
    return c && !c->Dead() ? c : nullptr;
  }

  const std::string display_;
  std::mutex openMu_;
  std::atomic<bool> busy_{false};
  std::atomic<bool> refuse_{false};
  std::atomic<uint32_t> seq_{0};
  std::mutex connMu_;
  std::shared_ptr<X11ClipboardSelection> conn_;
  TimePoint nextTry_{};
  bool ended_ = false;
};

std::atomic<X11Clipboard*> gDesktop{nullptr};

// Runs as the process ends, after every static object has ended and before the libraries end
// themselves: Xlib frees its process-wide locks as it ends, so the desktop clipboard's thread
// must be out of Xlib by then.
__attribute__((destructor)) void endDesktopClipboard() {
  if (X11Clipboard* d = gDesktop.load()) d->End();
}

}  // namespace

std::unique_ptr<Clipboard> NewX11Clipboard(const std::string& display) {
  return std::make_unique<X11Clipboard>(display);
}

Clipboard& DesktopClipboard() {
  // Never destroyed: work that ends after main has returned (a pool's threads, a later static's
  // destructor) may still ask it. Its connection is closed only at the very end (above).
  static X11Clipboard* desktop = [] {
    auto* d = new X11Clipboard("");
    gDesktop = d;
    return d;
  }();
  return *desktop;
}

}  // namespace qm::platform
