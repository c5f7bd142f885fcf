// One connection to an X server for the CLIPBOARD selection. Reading converts the selection on
// a connection of its own (one conversion at a time, any thread); owning it means a thread of
// our own answers other programs' requests, large answers piece by piece (INCR), for as long as
// we own it. XFixes selection notices tell every change of owner.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
    bool files = false;
  };
  Offer Offers();
  std::optional<std::string> Text(size_t maxBytes);
  std::optional<std::vector<std::string>> Files(size_t maxBytes);

  // Takes ownership with nothing offered; the Set calls add what is offered while we own it.
  bool Empty();
  bool SetText(const std::string& text);
  bool SetFiles(const std::vector<std::string>& paths);

  struct Impl;

 private:
  explicit X11ClipboardSelection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::platform
