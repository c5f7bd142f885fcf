// The tests' desktop: an X server of their own, a clipboard connected to it, and xclip as the
// other program on that desktop.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/x11/clipboard.h"
#include "support/xclip.h"
#include "support/xvfb_suite.h"

namespace qm::clip {

inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Counts the tries at opening the clipboard underneath, and at offering late files.
class CountingClipboard final : public platform::Clipboard {
 public:
  explicit CountingClipboard(platform::Clipboard& inner) : inner_(inner) {}
  uint32_t Seq() override { return inner_.Seq(); }
  bool HasText() override { return inner_.HasText(); }
  bool HasFiles() override { return inner_.HasFiles(); }
  bool Open() override {
    ++opens;
    return inner_.Open();
  }
  void Close() override { inner_.Close(); }
  std::optional<std::string> Text(size_t maxBytes) override { return inner_.Text(maxBytes); }
  std::optional<std::vector<std::string>> Files(size_t maxBytes, size_t maxEntries, size_t maxName) override {
    return inner_.Files(maxBytes, maxEntries, maxName);
  }
  bool Empty() override { return inner_.Empty(); }
  bool SetText(const std::string& text) override { return inner_.SetText(text); }
  bool SetFiles(const std::vector<std::string>& paths) override { return inner_.SetFiles(paths); }
  uint32_t OfferLate(std::shared_ptr<platform::LateFiles> files) override {
    ++lateOffers;
    return inner_.OfferLate(std::move(files));
  }
  bool HoldsLate(const platform::LateFiles* files) override { return inner_.HoldsLate(files); }
  uint32_t WithdrawLate(const platform::LateFiles* files) override {
    ++lateWithdrawals;
    return inner_.WithdrawLate(files);
  }
  void SetFaults(const Faults& f) override { inner_.SetFaults(f); }

  std::atomic<int> opens{0};
  std::atomic<int> lateOffers{0};
  std::atomic<int> lateWithdrawals{0};

 private:
  platform::Clipboard& inner_;
};

class X11Desktop : public test::XvfbSuite {
 protected:
  void SetUp() override {
    XvfbSuite::SetUp();
    if (HasFatalFailure()) return;
    clipboard = platform::NewX11Clipboard(display());
    ASSERT_NE(clipboard->Seq(), 0u) << "no connection to " << display();
  }

  // Another program copies `data`; returns once our clipboard has seen the change and the
  // program offers what it copied (a late notice of an earlier program's exit also changes
  // the number).
  std::unique_ptr<test::XclipCopy> Copy(const std::string& data, const std::string& target = "UTF8_STRING") {
    uint32_t before = clipboard->Seq();
    auto c = std::make_unique<test::XclipCopy>(display(), data, target);
    EXPECT_TRUE(Eventually([&] {
      return clipboard->Seq() != before && (clipboard->HasText() || clipboard->HasFiles());
    })) << "xclip did not take the clipboard";
    return c;
  }

  test::RunResult Paste(const std::string& target = "UTF8_STRING") { return test::XclipPaste(display(), target); }

  std::unique_ptr<platform::Clipboard> clipboard;
};

}  // namespace qm::clip
