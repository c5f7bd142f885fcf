#include "platform/system/shortcut.h"

#include <cctype>
#include <filesystem>

#include "base/format.h"
#include "base/syserror.h"
#include "platform/folders.h"
#include "platform/held_folder.h"

namespace qm::platform {

namespace {

constexpr const char* kSuffix = ".desktop";

// A string value: backslashes and control characters as the entry format's escapes, a leading
// blank kept (readers trim blanks around a value).
std::string value(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else if (c == ' ' && i == 0) out += "\\s";
    else out += c;
  }
  return out;
}

// One argument of Exec: always quoted, with the four characters that stay special inside quotes
// escaped, and "%" doubled so that it is no field code.
std::string execArg(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string DesktopEntry(const std::string& name, const ShellLink& link) {
  std::string entry = "[Desktop Entry]\n"
                      "Type=Application\n"
                      "Name=" + value(name) + "\n"
                      "Comment=" + value(link.Description) + "\n"
                      "Exec=" + value(execArg(link.Target)) + "\n"
                      "Path=" + value(link.WorkingDir) + "\n";
  if (!link.Icon.empty()) entry += "Icon=" + value(link.Icon) + "\n";
  if (!link.WMClass.empty()) entry += "StartupWMClass=" + value(link.WMClass) + "\n";
  if (!link.Categories.empty()) {
    entry += "Categories=";
    for (const std::string& c : link.Categories) entry += value(c) + ";";
    entry += "\n";
  }
  return entry;
}

namespace {

std::string iconFolder(int px) { return IconThemeAllUsers() + Format("/%dx%d/apps", px, px); }

// An icon name is one plain file name of the theme.
bool iconName(const std::string& name) {
  if (name.empty() || name[0] == '.') return false;
  for (unsigned char c : name) {
    if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

// A folder that others could change refuses what root would write for every user through it.
Error refused(const Error& e) {
  const auto* x = e.As<Exposed>();
  if (!x) return e;
  return Error::Wrapped(Format("%s %s: the Start menu entry and its icon go only into folders that only the "
                               "administrators can change",
                               x->path, x->reason),
                        e);
}

// The folder of `file`, held as OpenRootOnlyFolder holds it, and the file's name in it.
Result<std::pair<HeldFolder, std::string>> heldFor(const std::string& file, bool make) {
  const std::filesystem::path p(file);
  auto dir = OpenRootOnlyFolder(p.parent_path().string(), make);
  if (!dir.ok()) return refused(dir.error());
  return std::make_pair(std::move(*dir), p.filename().string());
}

// A missing file, or a missing folder on the way to it, is nothing to delete.
Error removeHeld(const std::string& file) {
  auto held = heldFor(file, false);
  if (!held.ok()) return IsNotExist(held.error()) ? Error() : held.error();
  Error e = held->first.removeFile(held->second);
  return e && !IsNotExist(e) ? e : Error();
}

bool isEntryName(const std::string& path) {
  const std::string file = std::filesystem::path(path).filename().string();
  return file.size() > std::string(kSuffix).size() && file.compare(file.size() - 8, 8, kSuffix) == 0;
}

}  // namespace

Error InstallIcon(const std::string& name, const IconPainter& paint) {
  if (!iconName(name)) return Errorf("icon: %q is not an icon's name", name);
  for (int px : kIconSizes) {
    QM_ASSIGN_OR_RETURN(std::string png, paint(px));
    QM_ASSIGN_OR_RETURN(auto held, heldFor(iconFolder(px) + "/" + name + ".png", true));
    QM_RETURN_IF_ERROR(held.first.writeFile(held.second, png, 0644));
  }
  return {};
}

Error RemoveIcon(const std::string& name) {
  if (!iconName(name)) return Errorf("icon: %q is not an icon's name", name);
  Error first;
  for (int px : kIconSizes) {
    if (Error e = removeHeld(iconFolder(px) + "/" + name + ".png"); e && !first) first = e;
  }
  return first;
}

Error CreateShellLink(const std::string& path, const ShellLink& link) {
  if (!isEntryName(path)) return Errorf("shortcut: %s is not a desktop entry's name", path);
  if (link.Target.empty() || link.Target[0] != '/') return Errorf("shortcut: %q is not a full path", link.Target);
  QM_ASSIGN_OR_RETURN(auto held, heldFor(path, true));
  const std::string& file = held.second;
  return held.first.writeFile(file, DesktopEntry(file.substr(0, file.size() - 8), link), 0644);
}

Error RemoveShellLink(const std::string& path) {
  if (!isEntryName(path)) return Errorf("shortcut: %s is not a desktop entry's name", path);
  return removeHeld(path);
}

Error CheckShellLinkFolders(const std::string& path, const std::string& icon) {
  std::vector<std::string> folders{std::filesystem::path(path).parent_path().string()};
  if (!icon.empty()) {
    for (int px : kIconSizes) folders.push_back(iconFolder(px));
  }
  for (const std::string& f : folders) {
    auto dir = OpenRootOnlyFolder(f, false);
    if (!dir.ok() && !IsNotExist(dir.error())) return refused(dir.error());
  }
  return {};
}

}  // namespace qm::platform
