#include "config/theme.h"

#include "base/json.h"
#include "config/config.h"
#include "config/fileformat.h"
#include "config/filestore.h"

namespace qm::config {

namespace {
constexpr const char* kDark = "dark";
constexpr const char* kLight = "light";
}  // namespace

std::string SavedTheme(const std::string& path) {
  auto content = readFile(path);
  if (!content.ok()) return kLight;
  auto j = parseJSONText(content->data);
  std::string theme;
  if (!j.ok() || !j->is_object() || ReadString(*j, "theme", &theme)) return kLight;
  return theme == kDark ? kDark : kLight;
}

std::string Config::Theme() {
  std::lock_guard<std::mutex> lk(mu_);
  syncLocked();
  return theme_ == kDark ? kDark : kLight;
}

Error Config::SetTheme(const std::string& theme) {
  std::lock_guard<std::mutex> lk(mu_);
  syncLocked();
  std::string old = theme_;
  theme_ = theme == kDark ? kDark : kLight;
  Error err = saveLocked();
  if (err) theme_ = std::move(old);
  return err;
}

}  // namespace qm::config
