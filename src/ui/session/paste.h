// The paste handler of a session window: files cross between the two computers with the
// ordinary paste keystroke. Ctrl+V (or Shift+Insert) while files are copied here holds the
// keystroke back, sends the files for the other computer's clipboard, and types the keystroke
// there once they lie on it; files copied on the other computer are offered on this computer's
// clipboard as virtual files, each fetched only when a program here pastes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/tasks.h"
#include "clip/virtual.h"
#include "proto/file_messages.h"
#include "ui/session/session_files.h"

namespace qm::clip {
class Board;
}
namespace qm::viewer {
class Session;
}

namespace qm::ui {

// What the handler uses of the viewer session.
class PasteKeys {
 public:
  virtual ~PasteKeys() = default;
  virtual const Signal& Done() const = 0;
  // Whether any of the virtual keys is held on the other computer.
  virtual bool Held(std::initializer_list<uint16_t> vks) const = 0;
  virtual void Key(uint16_t vk, uint16_t scan, bool down, bool extended) = 0;
};

// The virtual-file clipboard.
class PasteBoard {
 public:
  virtual ~PasteBoard() = default;
  virtual void Close() = 0;
  virtual Error Offer(const std::vector<clip::VirtualFile>& files, clip::Virtual::Open open) = 0;
  virtual void Withdraw() = 0;
};

// What tests put in place of the desktop: the clipboard's change number, the files copied
// here, the virtual-file clipboard, the clock and the poll intervals.
struct PasterSeams {
  clip::Board* board = nullptr;                                   // null: the desktop's
  std::function<std::vector<std::string>()> copied;               // null: CopiedFiles()
  std::function<Result<std::unique_ptr<PasteBoard>>()> virtualBoard;  // null: a clip::Virtual
  const Clock* clock = nullptr;                                   // null: the system clock
  std::chrono::nanoseconds follow = std::chrono::milliseconds(200);
  std::chrono::nanoseconds poll = std::chrono::milliseconds(30);
};

class Paster {
 public:
  // The longest time from the keystroke to the other computer's confirmation for which the
  // keystroke is still typed there.
  static constexpr std::chrono::seconds kSoon{4};
  // How long a batch that arrived may go without the other computer saying it is on its clipboard.
  static constexpr std::chrono::seconds kReadyWait{15};

  // Joins the send tasks (the session's end or the handler's own end stops them).
  ~Paster();
  Paster(const Paster&) = delete;
  Paster& operator=(const Paster&) = delete;

  // Every key, before it is sent: true when the handler takes it (it must then not be sent).
  bool key(uint16_t vk, bool press);
  // The other computer's clipboard changed: files placed there earlier are no longer on it.
  void remoteChanged();
  // The follower loop, until `quit` closes or the session ends; closes the virtual-file
  // clipboard as it ends.
  void run(const Signal& quit);
  // Whether the set lies on this computer's clipboard as virtual files.
  bool canPaste(const proto::FileSet& set);
  // The note for the file strip, empty when none.
  std::string notice() const;
  void clearNotice();
  void say(const std::string& text);

  // One step of the follower, as run takes every 200 ms.
  void follow(const proto::FileSet& set);

 private:
  friend std::unique_ptr<Paster> newPaster(PasteKeys&, SessionFiles&, std::string, std::function<bool()>,
                                           std::function<bool()>, std::function<void()>, PasterSeams);
  Paster(PasteKeys& s, SessionFiles& fm, std::string remote, std::function<bool()> active,
         std::function<bool()> takes, std::function<void()> redraw, PasterSeams seams);
  void send(std::vector<std::string> files, uint32_t seq, TimePoint pressedAt);
  void typePaste();
  void endSend(uint32_t seq);

  PasteKeys& s_;
  SessionFiles& fm_;
  const std::string remote_;
  const std::function<bool()> active_;
  const std::function<void()> redraw_;
  const std::function<bool()> takes_;
  clip::Board* board_;
  const std::function<std::vector<std::string>()> copied_;
  std::unique_ptr<PasteBoard> virtual_;
  const std::chrono::nanoseconds soon_ = kSoon;
  std::string fetchDir_;
  const Clock& clock_;
  const std::chrono::nanoseconds followEvery_, pollEvery_;

  std::mutex mu_;
  uint32_t localSeq_ = 0;
  std::vector<std::string> localFiles_;
  uint32_t delivered_ = 0;
  bool sending_ = false;
  uint32_t sendingSeq_ = 0;
  std::set<uint16_t> swallow_;
  uint32_t offered_ = 0;
  bool pasteable_ = false;

  mutable std::mutex noteMu_;
  std::string note_;

  Signal stop_;  // the handler goes: send tasks end
  Tasks tasks_;  // last: joined first
};

// A handler for a session window: `remote` names the other computer, `active` tells whether the
// window has input capture, `takes` whether the host takes files, `redraw` asks for a frame.
// Without a virtual-file clipboard (it could not be started) or a staging folder, nothing of the
// other computer is offered here; pasting there works all the same.
std::unique_ptr<Paster> newPaster(PasteKeys& s, SessionFiles& fm, std::string remote, std::function<bool()> active,
                                  std::function<bool()> takes, std::function<void()> redraw, PasterSeams seams = {});
// The same over a viewer session and its Manager (`keys` and `files` keep the adapters; they
// must outlive the handler, as must the session).
struct SessionPasteParts {
  std::unique_ptr<PasteKeys> keys;
  std::unique_ptr<SessionFiles> files;
};
SessionPasteParts pasteParts(viewer::Session& s);

}  // namespace qm::ui
