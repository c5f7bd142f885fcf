// The session's files as the session window's parts see them: what the file strip and the paste
// handler use of the session's file-transfer Manager, the file operations the window is handed,
// and the texts both use for counts and sizes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "files/manager.h"
#include "proto/file_messages.h"

namespace qm::ui {

// What the strip and the paste handler use of the session's file-transfer Manager.
class SessionFiles {
 public:
  virtual ~SessionFiles() = default;
  virtual std::vector<files::Transfer> Transfers() const = 0;
  virtual std::pair<proto::FileSet, bool> Offered() const = 0;
  virtual proto::FileSet Standing() const = 0;
  virtual void Fetch() = 0;
  virtual Result<std::string> FetchFile(int index, const std::string& dir) = 0;
  virtual void DismissOffer() = 0;
  virtual void Cancel(uint64_t id) = 0;
  virtual void Dismiss(uint64_t id) = 0;
  virtual Error SendFiles(const std::vector<std::string>& paths) = 0;
  virtual Result<uint64_t> SendToPaste(const std::vector<std::string>& paths) = 0;
  virtual Result<std::string> Staging() const = 0;
};
// The Manager as SessionFiles; it must outlive the result.
std::unique_ptr<SessionFiles> sessionFiles(files::Manager& m);

// The desktop's file operations a session window is handed: the file picker and showing a
// folder; an absent one is an empty function.
struct FileOps {
  std::function<std::vector<std::string>()> Pick;
  std::function<void(const std::string&)> ShowFolder;
};

// A byte count for people, in decimal units: "999 bytes", "1 KB", "1000 KB", "1.0 MB", "1.00 GB".
std::string human(int64_t bytes);
// The name for one file with a name, else "1 file" or "%d files".
std::string nFiles(int64_t count, const std::string& name);

}  // namespace qm::ui
