// Virtual files: the other computer's copied files offered on this computer's clipboard before
// any of their bytes are here. A program that pastes them asks for the list of files; only then
// is each file fetched (through the `open` function given with the offer), and the program's
// answer waits until they have all arrived. Each session window owns one Virtual, whose thread
// runs the fetches.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace qm::platform {
class Clipboard;
}

namespace qm::clip {

struct VirtualFile {
  std::string Name;  // relative to the offered set, "/"-separated
  int64_t Size = 0;
};

// One line of an offer: a folder, or a file with its position in the offered list.
struct VirtualLine {
  std::string name;   // "\"-separated path
  int64_t size = 0;
  bool dir = false;
  int index = -1;     // -1 for folder lines
  std::string place;  // where the line goes, "/"-separated, its folders spelled as first seen

  bool operator==(const VirtualLine&) const = default;
};

inline constexpr size_t kMaxVirtualFiles = 2000;
inline constexpr size_t kMaxVirtualPath = 250;  // code points of the "\"-joined path

// The lines of an offer of `files`, folders before what they hold, or why the files cannot be
// offered: "clipboard: no files to offer", "clipboard: too many files to offer for pasting",
// "clipboard: a file has a name that cannot be pasted",
// "clipboard: a file is too deep in folders to be pasted".
Result<std::vector<VirtualLine>> virtualLines(const std::vector<VirtualFile>& files);

class Virtual {
 public:
  // Gives the local path of a complete copy of file `index`, which the offer then moves into
  // the folder it hands to the pasting program; blocks while the file is fetched.
  using Open = std::function<Result<std::string>(int index)>;

  // A Virtual on the desktop's clipboard, or on `clipboard`, which must outlive it. Fails with
  // "clipboard: the virtual-file thread could not be started".
  static Result<std::unique_ptr<Virtual>> New();
  static Result<std::unique_ptr<Virtual>> New(platform::Clipboard& clipboard);
  ~Virtual();  // Close
  Virtual(const Virtual&) = delete;
  Virtual& operator=(const Virtual&) = delete;

  // Puts the files on the clipboard, replacing whatever was there. The very files of the offer
  // the clipboard still holds keep that offer, so that a program pasting it still gets them;
  // later pastes fetch them anew through `open`. Fails with a text of virtualLines,
  // "clipboard: the files could not be offered (%#x)" or "clipboard: closed".
  Error Offer(const std::vector<VirtualFile>& files, Open open);
  // Takes the offer off the clipboard when it is still the clipboard's content.
  void Withdraw();
  // Withdraws the offer and ends the thread, once a fetch under way has ended; later offers
  // fail with "clipboard: closed".
  void Close();

  struct Core;
  class Offered;

 private:
  Virtual(platform::Clipboard& clipboard, std::shared_ptr<Core> core);
  uint32_t retried(const std::function<uint32_t()>& op);
  void withdrawLocked();

  platform::Clipboard& clipboard_;
  std::shared_ptr<Core> core_;
  std::mutex mu_;  // serialises Offer, Withdraw and Close
  std::weak_ptr<Offered> cur_;
};

}  // namespace qm::clip
