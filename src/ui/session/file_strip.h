// The file strip of a session window: one-line rows under the toolbar for the files the other
// computer offers, every transfer of the session with its progress or outcome, a notice when
// sending could not start, and the paste handler's note. It also runs the file picker of the
// toolbar's "Send files". The strip's state belongs to the window's task; the window draws it
// every frame with fileStripLayout, and it takes no space when it has nothing to show.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "files/manager.h"
#include "proto/file_messages.h"
#include "ui/kit/off_frame.h"
#include "ui/kit/widgets.h"
#include "ui/session/session_files.h"

namespace qm::ui {

class Paster;

struct RowText {
  std::string text;
  Color color;
  float fraction = -1;  // the progress bar's fill, -1 for no bar
};
// A transfer's row, with `remote` the other computer's name.
RowText transferText(const std::string& remote, const files::Transfer& t);
// The offer row's text; `pasteable` when the set lies on this computer's clipboard.
std::string offerText(const proto::FileSet& set, const std::string& remote, bool pasteable);

struct TransferRow {
  Clickable cancel, dismiss, show;
};

struct PickResult {
  Error err;  // why sending failed; nil on success or cancel
};

// The strip's state, one per session window. Its picker task is joined when it goes, so the
// session (its files) must outlive it.
struct FileStrip {
  explicit FileStrip(FileOps ops) : ops(std::move(ops)) {}
  FileStrip(const FileStrip&) = delete;
  FileStrip& operator=(const FileStrip&) = delete;

  FileOps ops;
  std::map<uint64_t, TransferRow> rows;
  Clickable send;            // "Send files", drawn by the toolbar
  Clickable fetch, passUp;   // the offer row's "Download" and "Dismiss"
  Clickable noticeGone, pasteNoteGone;
  std::string notice;
  // The file picker and the sending of what it chose, off the frame; last, so that it is
  // waited for before what it uses goes.
  OffFrame<PickResult> picker{OffFrameEnd::Wait};
};

// What the strip shows, from its session window.
struct StripView {
  const Theme& th;
  SessionFiles& files;
  Paster* paste = nullptr;  // may be absent
  std::string remote;       // the window's title for the other computer
  bool ended = false;       // the session has ended
};

// Handles the strip's clicks and draws it; zero size when it has nothing to show.
Dims fileStripLayout(const Ctx& ctx, FileStrip& strip, const StripView& v);
// The "Send files" action: opens the picker on a task of its own and sends what was chosen.
void sendFiles(FileStrip& strip, SessionFiles& files, std::function<void()> redraw);

}  // namespace qm::ui
