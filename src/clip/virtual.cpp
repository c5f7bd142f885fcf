#include "clip/virtual.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/context.h"
#include "base/format.h"
#include "base/queue.h"
#include "base/utf8.h"
#include "files/names.h"
#include "platform/x11/clipboard.h"

namespace qm::clip {

namespace {

constexpr int kOfferTries = 25;
constexpr auto kOfferPause = std::chrono::milliseconds(20);
constexpr size_t kJobs = 16;
constexpr int kNumbered = 1000;  // tries at a free name for a file whose place is taken

constexpr std::string_view kRefused = "\\:*?\"<>|";

bool pasteable(std::string_view element) {
  return !element.empty() && element != "." && element != ".." && element.find_first_of(kRefused) == std::string::npos;
}

std::vector<std::string> split(const std::string& name) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    size_t slash = name.find('/', from);
    out.push_back(name.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
    if (slash == std::string::npos) return out;
    from = slash + 1;
  }
}

// A regular file of that size is still where an earlier paste of this offer put it.
bool stillThere(const std::string& path, int64_t size) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size;
}

}  // namespace

Result<std::vector<VirtualLine>> virtualLines(const std::vector<VirtualFile>& files) {
  if (files.empty()) return Error::New("clipboard: no files to offer");
  if (files.size() > kMaxVirtualFiles) return Error::New("clipboard: too many files to offer for pasting");
  std::vector<VirtualLine> lines;
  std::map<std::string, std::string> folders;  // upper-cased "\"-path -> its place as first seen
  for (size_t i = 0; i < files.size(); i++) {
    std::vector<std::string> elems = split(files[i].Name);
    for (const auto& e : elems) {
      if (!pasteable(e)) return Error::New("clipboard: a file has a name that cannot be pasted");
    }
    std::string path, place;
    for (size_t k = 0; k + 1 < elems.size(); k++) {
      path += (k ? "\\" : "") + elems[k];
      std::string key = Utf8ToUpper(path);
      auto it = folders.find(key);
      if (it == folders.end()) {
        place = (k ? place + "/" : "") + elems[k];
        folders.emplace(key, place);
        lines.push_back({path, 0, true, -1, place});
      } else {
        place = it->second;
      }
    }
    path += (elems.size() > 1 ? "\\" : "") + elems.back();
    if (Utf8RuneCount(path) > kMaxVirtualPath) return Error::New("clipboard: a file is too deep in folders to be pasted");
    lines.push_back({path, files[i].Size, false, static_cast<int>(i), (place.empty() ? "" : place + "/") + elems.back()});
  }
  return lines;
}

struct Virtual::Core {
  Queue<std::function<void()>> jobs{kJobs};
  std::atomic<bool> closed{false};
  std::thread worker;
};

// One offer as the clipboard holds it. Its files are fetched on the Virtual's thread when a
// program asks for the list, and moved into a folder of the offer's own, so that what the
// program pastes carries the offered names and folders; what arrived is kept for the next paste
// of the same offer. The staging sweep removes the folder a day later.
class Virtual::Offered final : public platform::LateFiles, public std::enable_shared_from_this<Offered> {
 public:
  Offered(std::weak_ptr<Core> core, std::vector<VirtualLine> lines, Open open)
      : core_(std::move(core)), lines_(std::move(lines)), open_(std::move(open)), placed_(lines_.size()) {}

  const std::vector<VirtualLine>& lines() const { return lines_; }

  // The same files offered anew: fetched again, through `open`, from the next paste on.
  void renew(Open open) {
    std::lock_guard<std::mutex> lk(mu_);
    open_ = std::move(open);
    renewed_ = true;
  }

  void Want(Answer answer) override {
    auto core = core_.lock();
    if (!core || core->closed) return answer(std::nullopt);
    auto self = shared_from_this();
    if (!core->jobs.TryPut([self, answer] { self->produce(answer); })) answer(std::nullopt);
  }

 private:
  bool closed() const {
    auto core = core_.lock();
    return !core || core->closed;
  }

  // On the Virtual's thread. Any file that cannot be had refuses the whole list: a program
  // given part of it would paste part of the files as if that were all.
  void produce(const Answer& answer) {
    Open open;
    {
      std::lock_guard<std::mutex> lk(mu_);
      open = open_;
      if (renewed_) {
        // What earlier pastes were given stays where it is; this one gets a folder of its own.
        placed_.assign(lines_.size(), "");
        root_.clear();
        renewed_ = false;
      }
    }
    for (size_t i = 0; i < lines_.size(); i++) {
      const VirtualLine& l = lines_[i];
      if (l.dir || (!placed_[i].empty() && stillThere(placed_[i], l.size))) continue;
      if (closed()) return answer(std::nullopt);
      if (!placed_[i].empty()) unlink(placed_[i].c_str());  // changed since: fetched anew
      placed_[i].clear();
      auto got = open(l.index);
      if (!got.ok()) return answer(std::nullopt);
      if (!place(*got, l, &placed_[i])) {
        unlink(got->c_str());
        return answer(std::nullopt);
      }
    }
    std::vector<std::string> tops;
    for (size_t i = 0; i < lines_.size(); i++) {
      const VirtualLine& l = lines_[i];
      if (l.place.find('/') == std::string::npos) tops.push_back(l.dir ? root_ + "/" + l.place : placed_[i]);
    }
    answer(std::move(tops));
  }

  // Moves a fetched file to its place below the offer's folder, which is made next to the
  // first file fetched. Nothing there is ever replaced: a taken name is numbered (the same name
  // copied from two folders, or folders that are one folder here).
  bool place(const std::string& fetched, const VirtualLine& l, std::string* to) {
    if (root_.empty()) {
      std::string dir = fetched.substr(0, fetched.rfind('/'));
      std::string tmpl = dir + "/paste-XXXXXX";
      if (!mkdtemp(tmpl.data())) return false;
      root_ = tmpl;
    }
    for (size_t slash = l.place.find('/'); slash != std::string::npos; slash = l.place.find('/', slash + 1)) {
      std::string folder = root_ + "/" + l.place.substr(0, slash);
      if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    size_t slash = l.place.rfind('/');
    std::string folder = root_ + "/" + (slash == std::string::npos ? "" : l.place.substr(0, slash + 1));
    std::string base = l.place.substr(slash == std::string::npos ? 0 : slash + 1);
    for (int n = 0; n < kNumbered; n++) {
      std::string dest = folder + files::numbered(base, n);
      if (renameat2(AT_FDCWD, fetched.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) {
        *to = dest;
        return true;
      }
      if (errno != EEXIST) return false;
    }
    return false;
  }

  const std::weak_ptr<Core> core_;
  const std::vector<VirtualLine> lines_;
  std::mutex mu_;  // guards open_ and renewed_
  Open open_;
  bool renewed_ = false;
  // Touched only on the Virtual's thread.
  std::vector<std::string> placed_;
  std::string root_;
};

Virtual::Virtual(platform::Clipboard& clipboard, std::shared_ptr<Core> core)
    : clipboard_(clipboard), core_(std::move(core)) {}

Result<std::unique_ptr<Virtual>> Virtual::New() { return New(platform::DesktopClipboard()); }

Result<std::unique_ptr<Virtual>> Virtual::New(platform::Clipboard& clipboard) {
  auto core = std::make_shared<Core>();
  try {
    core->worker = std::thread([c = core.get()] {
      while (auto job = c->jobs.Get(Context::Background())) (*job)();
    });
  } catch (const std::system_error&) {
    return Error::New("clipboard: the virtual-file thread could not be started");
  }
  return std::unique_ptr<Virtual>(new Virtual(clipboard, std::move(core)));
}

Virtual::~Virtual() { Close(); }

uint32_t Virtual::retried(const std::function<uint32_t()>& op) {
  uint32_t hr = 0;
  for (int i = 0; i < kOfferTries; i++) {
    if (i) std::this_thread::sleep_for(kOfferPause);
    hr = op();
    if (hr != platform::kClipboardCantOpen && hr != platform::kClipboardCantEmpty) break;
  }
  return hr;
}

Error Virtual::Offer(const std::vector<VirtualFile>& files, Open open) {
  auto lines = virtualLines(files);
  if (!lines.ok()) return lines.error();
  std::lock_guard<std::mutex> lk(mu_);
  if (core_->closed) return Error::New("clipboard: closed");
  // Taking the clipboard anew would refuse a program already waiting for this offer's list.
  if (auto cur = cur_.lock(); cur && cur->lines() == *lines && clipboard_.HoldsLate(cur.get())) {
    cur->renew(std::move(open));
    return {};
  }
  auto offered = std::make_shared<Offered>(core_, std::move(*lines), std::move(open));
  uint32_t hr = retried([&] { return clipboard_.OfferLate(offered); });
  if (hr != 0) return Errorf("clipboard: the files could not be offered (%#x)", hr);
  cur_ = offered;  // the clipboard holds it from here
  return {};
}

void Virtual::withdrawLocked() {
  auto cur = cur_.lock();
  if (cur && clipboard_.HoldsLate(cur.get())) retried([&] { return clipboard_.WithdrawLate(cur.get()); });
}

void Virtual::Withdraw() {
  std::lock_guard<std::mutex> lk(mu_);
  if (!core_->closed) withdrawLocked();
}

void Virtual::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  if (core_->closed) return;
  withdrawLocked();
  cur_.reset();
  core_->closed = true;
  core_->jobs.Close();
  if (core_->worker.joinable()) core_->worker.join();
}

}  // namespace qm::clip
