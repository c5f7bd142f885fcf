#include "platform/system/shortcut.h"

#include <cctype>
#include <filesystem>

#include "base/format.h"
#include "base/syserror.h"
#include "platform/folders.h"
#include "platform/system/files.h"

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

std::string iconFile(const std::string& name, int px) {
  return IconThemeAllUsers() + Format("/%dx%d/apps/", px, px) + name + ".png";
}

// An icon name is one plain file name of the theme.
bool iconName(const std::string& name) {
  if (name.empty() || name[0] == '.') return false;
  for (unsigned char c : name) {
    if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

}  // namespace

Error InstallIcon(const std::string& name, const IconPainter& paint) {
  if (!iconName(name)) return Errorf("icon: %q is not an icon's name", name);
  for (int px : kIconSizes) {
    QM_ASSIGN_OR_RETURN(std::string png, paint(px));
    const std::string file = iconFile(name, px);
    QM_RETURN_IF_ERROR(MakeDirs(std::filesystem::path(file).parent_path().string(), 0755));
    QM_RETURN_IF_ERROR(WriteFileAtomic(file, png, 0644));
  }
  return {};
}

Error RemoveIcon(const std::string& name) {
  if (!iconName(name)) return Errorf("icon: %q is not an icon's name", name);
  Error first;
  for (int px : kIconSizes) {
    Error e = DeleteFile(iconFile(name, px));
    if (e && !IsNotExist(e) && !first) first = e;
  }
  return first;
}

Error CreateShellLink(const std::string& path, const ShellLink& link) {
  std::string file = std::filesystem::path(path).filename().string();
  if (file.size() <= std::string(kSuffix).size() || file.compare(file.size() - 8, 8, kSuffix) != 0) {
    return Errorf("shortcut: %s is not a desktop entry's name", path);
  }
  if (link.Target.empty() || link.Target[0] != '/') return Errorf("shortcut: %q is not a full path", link.Target);
  return WriteFileAtomic(path, DesktopEntry(file.substr(0, file.size() - 8), link), 0644);
}

}  // namespace qm::platform
