#include "ui/kit/picker.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/syserror.h"
#include "platform/folders.h"

namespace qm::ui {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two presses alone on one row within this time are a double click.
constexpr auto kDoubleClick = 500ms;

std::string lowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return s;
}

bool byName(const PickerEntry& a, const PickerEntry& b) {
  if (a.folder != b.folder) return a.folder;
  std::string la = lowerASCII(a.name), lb = lowerASCII(b.name);
  if (la != lb) return la < lb;
  return a.name < b.name;  // names that differ only in case keep one order
}

// "Could not open /x: permission denied."
std::string openFailure(const std::string& path, int code) {
  std::string reason = std::strerror(code);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = char(reason[0] - 'A' + 'a');
  return "Could not open " + path + ": " + reason + ".";
}

bool isFolder(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Absolute, without "." and ".." parts, without a trailing slash except the root's.
std::string normal(const std::string& path) {
  std::string s = fs::path(path).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "/" : s;
}

}  // namespace

Result<std::vector<PickerEntry>> listFolder(const std::string& path, bool foldersOnly) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return SysError("open", path, errno);
  std::vector<PickerEntry> out;
  const int dfd = ::dirfd(d);
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) {
        int code = errno;
        ::closedir(d);
        return SysError("read", path, code);
      }
      break;
    }
    if (e->d_name[0] == '.') continue;  // also "." and ".."
    // Links count as what they point to; a dangling one, or anything else, is not listed.
    struct stat st{};
    if (::fstatat(dfd, e->d_name, &st, 0) != 0) continue;
    const bool folder = S_ISDIR(st.st_mode);
    if (!folder && (foldersOnly || !S_ISREG(st.st_mode))) continue;
    out.push_back({e->d_name, folder});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), byName);
  return out;
}

std::string pickerTitle(const platform::PickerRequest& r) {
  if (!r.title.empty()) return r.title;
  return r.folders ? "Choose a folder" : "Choose files";
}

std::string pickerOkLabel(const platform::PickerRequest& r) {
  if (!r.okLabel.empty()) return r.okLabel;
  return r.folders ? "Select folder" : "Open";
}

std::string pickerDefaultFolder() {
  auto u = platform::CurrentUser();
  if (u.ok() && !u->home.empty() && isFolder(u->home)) return u->home;
  return "/";
}

Picker::Picker(platform::PickerRequest r, std::string startFolder) : req_(std::move(r)) {
  path.singleLine = true;
  path.submit = true;
  Open(startFolder.empty() ? pickerDefaultFolder() : startFolder);
}

std::string Picker::fullPath(int i) const {
  const std::string& name = entries_[size_t(i)].name;
  return folder_ == "/" ? "/" + name : folder_ + "/" + name;
}

void Picker::show(std::string folder, std::vector<PickerEntry> entries) {
  folder_ = std::move(folder);
  entries_ = std::move(entries);
  selected_.clear();
  anchor_ = lastPress_ = reveal_ = -1;
  list.scroll = 0;
  path.SetText(folder_);
  shown_ = true;
}

bool Picker::Open(const std::string& where) {
  const fs::path w(where);
  const std::string folder = normal(w.is_absolute() ? w.string() : (fs::path(folder_.empty() ? "/" : folder_) / w).string());
  auto listed = listFolder(folder, req_.folders);
  if (!listed.ok()) {
    error_ = openFailure(folder, ErrnoOf(listed.error()));
    if (!shown_) {
      show(folder, {});
      listed_ = false;
    }
    return false;
  }
  error_.clear();
  show(folder, std::move(*listed));
  listed_ = true;
  return true;
}

bool Picker::AtRoot() const { return folder_ == "/"; }

void Picker::Up() {
  if (AtRoot()) return;
  const std::string from = fs::path(folder_).filename().string();
  if (!Open(fs::path(folder_).parent_path().string())) return;
  for (int i = 0; i < int(entries_.size()); i++) {
    if (entries_[size_t(i)].folder && entries_[size_t(i)].name == from) {
      selectOnly(i);
      reveal_ = i;
      break;
    }
  }
}

void Picker::GoTyped(const std::string& typed) {
  std::string t = typed;
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
  size_t lead = t.find_first_not_of(" \t");
  t = lead == std::string::npos ? "" : t.substr(lead);
  if (t.empty()) {
    path.SetText(folder_);
    return;
  }
  if (t == "~" || t.rfind("~/", 0) == 0) t = pickerDefaultFolder() + t.substr(1);
  const std::string target = normal(fs::path(t).is_absolute() ? t : (fs::path(folder_) / t).string());
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0) {
    error_ = openFailure(target, errno);
    return;  // the typed text stays for the user to mend
  }
  if (S_ISDIR(st.st_mode)) {
    Open(target);
    return;
  }
  const std::string name = fs::path(target).filename().string();
  if (!Open(fs::path(target).parent_path().string())) return;
  for (int i = 0; i < int(entries_.size()); i++) {
    if (!entries_[size_t(i)].folder && entries_[size_t(i)].name == name) {
      selectOnly(i);
      reveal_ = i;
      break;
    }
  }
}

void Picker::selectOnly(int i) {
  selected_.clear();
  selected_.insert(i);
  anchor_ = i;
}

void Picker::Press(const RowPress& p, TimePoint now) {
  if (p.index < 0 || p.index >= int(entries_.size())) return;
  const int i = p.index;
  const bool alone = !p.ctrl && !p.shift;
  const bool twice = alone && lastPress_ == i && now - lastPressAt_ <= kDoubleClick;
  if (req_.folders || alone) {
    selectOnly(i);
  } else if (p.shift) {
    const int from = anchor_ >= 0 ? anchor_ : i;
    if (!p.ctrl) selected_.clear();
    for (int k = std::min(from, i); k <= std::max(from, i); k++) selected_.insert(k);
    anchor_ = from;
  } else {
    if (!selected_.erase(i)) selected_.insert(i);
    anchor_ = i;
  }
  lastPress_ = twice ? -1 : i;
  lastPressAt_ = now;
  if (twice) Activate(i);
}

void Picker::Activate(int i) {
  if (i < 0 || i >= int(entries_.size())) return;
  if (entries_[size_t(i)].folder) {
    Open(fullPath(i));
    return;
  }
  if (req_.folders) return;
  if (!Selected(i)) selectOnly(i);
  Accept();
}

void Picker::Enter() {
  if (selected_.size() == 1 && entries_[size_t(*selected_.begin())].folder) {
    Open(fullPath(*selected_.begin()));
    return;
  }
  Accept();
}

void Picker::Move(int delta) {
  const int n = int(entries_.size());
  if (n == 0) return;
  const int from = anchor_ >= 0 ? anchor_ : (delta > 0 ? -1 : n);
  const int to = std::clamp(from + delta, 0, n - 1);
  selectOnly(to);
  lastPress_ = -1;
  reveal_ = to;
}

std::vector<std::string> Picker::Choice() const {
  std::vector<std::string> out;
  if (req_.folders) {
    if (selected_.size() == 1 && entries_[size_t(*selected_.begin())].folder) {
      out.push_back(fullPath(*selected_.begin()));
    } else if (listed_) {
      out.push_back(folder_);
    }
    return out;
  }
  for (int i : selected_) {
    if (!entries_[size_t(i)].folder) out.push_back(fullPath(i));
  }
  return out;
}

void Picker::Accept() {
  if (done_) return;
  std::vector<std::string> c = Choice();
  if (c.empty()) return;
  result_ = std::move(c);
  done_ = true;
}

void Picker::Cancel() {
  if (done_) return;
  result_.reset();
  done_ = true;
}

int Picker::TakeReveal() {
  int r = reveal_;
  reveal_ = -1;
  return r;
}

std::optional<std::vector<std::string>> runPicker(const platform::PickerRequest& r, const PickerSeams& seams) {
  WindowOptions o;
  o.title = pickerTitle(r);
  o.widthDp = 640;
  o.heightDp = 480;
  o.minWidthDp = 420;
  o.minHeightDp = 320;
  o.scale = seams.scale;
  o.clock = seams.clock;
  auto opened = Window::Open(o);
  if (!opened.ok()) {
    std::fprintf(stderr, "quillomar: the picker could not open: %s\n", opened.error().Message().c_str());
    return std::nullopt;
  }
  std::unique_ptr<Window> win = std::move(*opened);
  win->Focus();
  Picker p(r, r.startFolder);
  Theme th = newTheme();
  auto unwatch = watchTheme(win->Redrawer());
  while (win->NextEvent() == Window::EventKind::Frame) {
    FrameEvent& fe = win->Frame();
    syncTheme(th);
    pickerLayout(p, th, fe.Context());
    fe.SetCapture(seams.capture);
    fe.Present();
    if (seams.afterFrame) seams.afterFrame(p, *win, fe);
    if (p.Done()) break;
  }
  unwatch();
  win.reset();
  if (!p.Done()) return std::nullopt;  // closed by the user or the system
  return p.Outcome();
}

platform::PickerHandler toolkitPicker() {
  return [](const platform::PickerRequest& r) { return runPicker(r); };
}

}  // namespace qm::ui
