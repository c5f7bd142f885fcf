// The update half of the App: checking the web site for a newer release and fetching its
// installer. The network and verification work is the release package's.
#include <filesystem>

#include "core/app.h"

namespace qm::core {

namespace {

const Error ErrCannotCheck = Error::New("this copy of Quillomar cannot check for updates");
const Error ErrNothingNewer = Error::New("there is no newer version to install");

}  // namespace

bool App::updatePossible() const {
  if (webURL_.empty()) return false;
  auto key = release::ParsePublicKey(releaseKey_);
  return key.ok() && !key->empty();
}

std::string App::releaseFolder() const {
  std::string base = webURL_;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/releases";
}

UpdateStatus App::Updates() {
  UpdateStatus s;
  {
    std::lock_guard<std::mutex> lk(updateMu_);
    s = update_;
  }
  s.Possible = updatePossible();
  return s;
}

UpdateStatus App::CheckForUpdate(const Context& ctx) {
  if (!updatePossible()) return Updates();
  auto m = release::Fetch(ctx, &web_, releaseFolder(), *release::ParsePublicKey(releaseKey_));
  {
    std::lock_guard<std::mutex> lk(updateMu_);
    if (m.ok()) {
      update_.Checked = SystemClock().WallNow();
      update_.Latest = m->Version;
      update_.Notes = m->Notes;
      update_.Newer = release::Newer(m->Version, Version);
      update_.Err.clear();
    } else if (m.error().Is(release::ErrNotPublished)) {
      update_.Checked = SystemClock().WallNow();
      update_.Latest = Version;
      update_.Notes.clear();
      update_.Newer = false;
      update_.Err.clear();
    } else {
      update_.Err = m.error().Message();  // the last good result stays
    }
  }
  if (!m.ok() && !m.error().Is(release::ErrNotPublished)) Logf("update check: %v", m.error());
  return Updates();
}

UpdateDownload App::DownloadUpdate(const Context& ctx, const std::string& folder, const release::Progress& progress) {
  UpdateDownload out;
  if (!updatePossible()) {
    out.Err = ErrCannotCheck;
    return out;
  }
  auto m = release::Fetch(ctx, &web_, releaseFolder(), *release::ParsePublicKey(releaseKey_));
  if (!m.ok()) {
    out.Err = m.error();
    return out;
  }
  out.Manifest = *m;
  if (!release::Newer(m->Version, Version)) {
    out.Err = ErrNothingNewer;
    return out;
  }
  // The manifest's checks make the name a plain file name, so it stays in the folder.
  std::string path = (std::filesystem::path(folder) / m->File).string();
  if (release::CheckFile(path, *m)) {
    if (Error e = release::Download(ctx, &web_, releaseFolder(), path, progress, *m)) {
      out.Err = e;
      return out;
    }
  }
  out.Path = path;
  return out;
}

}  // namespace qm::core
