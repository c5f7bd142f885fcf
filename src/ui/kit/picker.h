// The toolkit's file and folder pickers: a window of its own, opened from the task that asks and
// waited for there, that shows one folder at a time (its path editable, an up action, its
// folders and then its files) and gives the chosen paths, or nothing when cancelled. Its logic
// (listing, navigation, the selection rules, the outcome) is the state record below, apart from
// its drawing, so it is tested without pixels.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/shell.h"
#include "ui/kit/layout.h"
#include "ui/kit/widgets.h"
#include "ui/kit/window.h"

namespace qm::ui {

struct PickerEntry {
  std::string name;
  bool folder = false;
  bool operator==(const PickerEntry&) const = default;
};

// A folder's entries as the picker lists them: folders first, then regular files (links
// followed), each sorted by name ignoring ASCII case; names that begin with "." are left out,
// and so are files when only folders are asked for.
Result<std::vector<PickerEntry>> listFolder(const std::string& path, bool foldersOnly);

// The window's title and OK label when the request gives none.
std::string pickerTitle(const platform::PickerRequest& r);
std::string pickerOkLabel(const platform::PickerRequest& r);

// Where a picker opens without a start folder: the user's home folder, else "/".
std::string pickerDefaultFolder();

// A press on a row as the view saw it; handled at the start of the next frame.
struct RowPress {
  int index = 0;
  bool ctrl = false, shift = false;
};

// One picker's state, owned by the picker's task.
class Picker {
 public:
  explicit Picker(platform::PickerRequest r, std::string startFolder = "");

  const platform::PickerRequest& Request() const { return req_; }
  const std::string& Folder() const { return folder_; }
  const std::vector<PickerEntry>& Entries() const { return entries_; }
  // The one-line error of the last navigation that failed; empty when none.
  const std::string& ErrorText() const { return error_; }
  // The shown folder's entries could be read.
  bool Listed() const { return listed_; }
  bool Selected(int i) const { return selected_.count(i) != 0; }
  int SelectedCount() const { return int(selected_.size()); }

  // Shows `folder` (made absolute and normal). A folder that cannot be listed leaves the shown
  // one as it was, with the error; the first one shown is shown even then (with nothing in it).
  bool Open(const std::string& folder);
  // The shown folder's parent; with the one left selected. Nothing at the root.
  void Up();
  bool AtRoot() const;
  // The path typed into the editor: relative to the shown folder, "~" for the home folder. A
  // folder is opened; a file opens its folder, selected there in the file picker.
  void GoTyped(const std::string& typed);

  // A press on row i at `now`: alone it selects only that row; with Ctrl it adds or removes the
  // row; with Shift it selects from the last row pressed alone or with Ctrl to this one (with
  // Ctrl as well, added to what was selected). The folder picker selects one row at a time. A
  // second press alone on the same row soon after the first is a double click: Activate.
  void Press(const RowPress& p, TimePoint now);
  // Double click or Enter on row i: a folder is opened; a file (file picker) is chosen with the
  // rest of the selection.
  void Activate(int i);
  // Enter in the list: opens the one selected folder, else chooses what OK would.
  void Enter();
  // The arrow keys: the row before or after the last one pressed, selected alone.
  void Move(int delta);

  // What OK gives: the selected files in the list's order (file picker); the selected folder,
  // else the shown one (folder picker). Empty when nothing can be chosen.
  std::vector<std::string> Choice() const;
  bool CanAccept() const { return !Choice().empty(); }
  void Accept();
  void Cancel();
  bool Done() const { return done_; }
  // The outcome once Done: the chosen paths, or nothing when cancelled.
  const std::optional<std::vector<std::string>>& Outcome() const { return result_; }

  // The row that should come into view (after a move or a navigation), -1 when none; taken once.
  int TakeReveal();

  // The view's state: the path editor, the list's scroll, the buttons, and the rows pressed
  // while a frame was drawn.
  Editor path;
  ListState list;
  Clickable up, ok, cancel;
  std::vector<RowPress> pressed;

 private:
  std::string fullPath(int i) const;
  void show(std::string folder, std::vector<PickerEntry> entries);
  void selectOnly(int i);

  platform::PickerRequest req_;
  std::string folder_;
  std::vector<PickerEntry> entries_;
  std::string error_;
  std::set<int> selected_;
  int anchor_ = -1;
  int lastPress_ = -1;
  TimePoint lastPressAt_{};
  int reveal_ = -1;
  bool shown_ = false;
  bool listed_ = false;  // the shown folder's entries could be read
  bool done_ = false;
  std::optional<std::vector<std::string>> result_;
};

// The frame's events (buttons, row presses, Enter in the path editor, Escape, Enter and the
// arrow keys), then the window's content. The drawing takes no decisions of its own.
void pickerEvents(Picker& p, const Ctx& ctx);
Dims drawPicker(Picker& p, const Theme& th, const Ctx& ctx);
inline Dims pickerLayout(Picker& p, const Theme& th, const Ctx& ctx) {
  pickerEvents(p, ctx);
  return drawPicker(p, th, ctx);
}

// Test seams of the picker's window.
struct PickerSeams {
  float scale = 0;
  const Clock* clock = nullptr;
  bool capture = false;
  std::function<void(Picker&, Window&, FrameEvent&)> afterFrame;
};

// Opens the picker's window from the calling task and waits until the user chooses or cancels;
// nothing when cancelled or when no window can be opened. Never on the UI thread, nor inside a
// frame (where the window cannot open): a window's frame starts it off itself with OffFrame.
std::optional<std::vector<std::string>> runPicker(const platform::PickerRequest& r, const PickerSeams& seams = {});

// The toolkit's pickers as the platform's picker handler.
platform::PickerHandler toolkitPicker();

}  // namespace qm::ui
