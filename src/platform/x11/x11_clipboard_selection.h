// One connection to an X server for the CLIPBOARD selection. Reading converts the selection on
// a connection of its own (one conversion at a time, any thread); owning it means a thread of
// our own answers other programs' requests, large answers piece by piece (INCR), for as long as
// we own it. XFixes selection notices tell every change of owner. Files offered late are
// answered once their list is made: the X protocol lets an owner send its answer whenever it
// has one.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11/clipboard.h"

namespace qm::platform {

class X11ClipboardSelection {
 public:
  // Connects to `display` (empty: $DISPLAY); null when there is no server or it lacks XFixes.
  // `changed` is called (with an internal lock held, so it must only count) for every change
  // of the clipboard's content, ours included.
  static std::unique_ptr<X11ClipboardSelection> Open(const std::string& display, std::function<void()> changed);
  ~X11ClipboardSelection();
  X11ClipboardSelection(const X11ClipboardSelection&) = delete;
  X11ClipboardSelection& operator=(const X11ClipboardSelection&) = delete;

  // True once the connection to the server is lost.
  bool Dead() const;

  struct Offer {
    bool text = false;
    bool files = false;  // files that exist here (a late offer's files do not count)
    bool late = false;   // files offered before they exist here, by this program or another copy of it
  };
  Offer Offers();
  std::optional<std::string> Text(size_t maxBytes);
  std::optional<std::vector<std::string>> Files(size_t maxBytes, size_t maxEntries, size_t maxName);

  // Takes ownership with nothing offered; the Set calls add what is offered while we own it.
  bool Empty();
  bool SetText(const std::string& text);
  bool SetFiles(const std::vector<std::string>& paths);

  // Takes ownership with `files` offered, their list made only when a program asks for it; the
  // answer waits for it at most LateWait. False when ownership could not be taken.
  bool OfferLate(std::shared_ptr<LateFiles> files);
  // Whether `files` are what we offer now.
  bool HoldsLate(const LateFiles* files);
  // Gives the selection up when `files` are what we offer now; true when they were.
  bool WithdrawLate(const LateFiles* files);
  // The bound on a program's wait for a late list (default kLateWait); for tests.
  void SetLateWait(std::chrono::nanoseconds wait);
  // How many requests wait for a late list now; for tests.
  size_t LateWaiting();
  static constexpr std::chrono::minutes kLateWait{10};

  struct Impl;

 private:
  explicit X11ClipboardSelection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::platform
