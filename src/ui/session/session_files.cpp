#include "ui/session/session_files.h"

#include <cstdio>

#include "base/format.h"

namespace qm::ui {

namespace {

class ManagerFiles final : public SessionFiles {
 public:
  explicit ManagerFiles(files::Manager& m) : m_(m) {}
  std::vector<files::Transfer> Transfers() const override { return m_.Transfers(); }
  std::pair<proto::FileSet, bool> Offered() const override { return m_.Offered(); }
  proto::FileSet Standing() const override { return m_.Standing(); }
  void Fetch() override { m_.Fetch(); }
  Result<std::string> FetchFile(int index, const std::string& dir) override { return m_.FetchFile(index, dir); }
  void DismissOffer() override { m_.DismissOffer(); }
  void Cancel(uint64_t id) override { m_.Cancel(id); }
  void Dismiss(uint64_t id) override { m_.Dismiss(id); }
  Error SendFiles(const std::vector<std::string>& paths) override { return m_.SendFiles(paths); }
  Result<uint64_t> SendToPaste(const std::vector<std::string>& paths) override { return m_.SendToPaste(paths); }
  Result<std::string> Staging() const override { return m_.Staging(); }

 private:
  files::Manager& m_;
};

}  // namespace

std::unique_ptr<SessionFiles> sessionFiles(files::Manager& m) { return std::make_unique<ManagerFiles>(m); }

std::string human(int64_t n) {
  char buf[64];
  if (n < 1000) {
    std::snprintf(buf, sizeof buf, "%lld bytes", static_cast<long long>(n));
  } else if (n < 1000000) {
    std::snprintf(buf, sizeof buf, "%.0f KB", double(n) / 1e3);
  } else if (n > 999999999) {
    std::snprintf(buf, sizeof buf, "%.2f GB", double(n) / 1e9);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MB", double(n) / 1e6);
  }
  return buf;
}

std::string nFiles(int64_t count, const std::string& name) {
  if (count == 1) return name.empty() ? "1 file" : name;
  return Format("%d files", count);
}

}  // namespace qm::ui
