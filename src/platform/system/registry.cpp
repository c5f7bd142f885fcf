#include "platform/system/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/format.h"
#include "base/json.h"
#include "base/syserror.h"
#include "base/utf8.h"
#include "platform/file_write.h"
#include "platform/folders.h"

namespace qm::platform {

namespace {

constexpr const char* kValuesFile = "values.json";

// A key's folder name: never ".", "..", empty or with a "/", and never a name with a dot, so no
// key folder can be taken for the values file.
std::string folderName(const std::string& keyName) {
  std::string out;
  for (unsigned char c : Utf8ToLower(keyName)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      char esc[4];
      std::snprintf(esc, sizeof esc, "%%%02X", c);
      out += esc;
    }
  }
  return out;
}

// The folders of the key's path, from the root key's down.
Result<std::vector<std::string>> folders(RegRoot root, const std::string& path) {
  std::vector<std::string> out{Root() + "/var/lib/registry/" + RegRootName(root)};
  size_t start = 0;
  for (;;) {
    size_t sep = path.find('\\', start);
    std::string name = path.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
    if (name.empty() || name.find('\0') != std::string::npos) return Errorf("registry: %q is not a key path", path);
    out.push_back(out.back() + "/" + folderName(name));
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
  return out;
}

bool isFolder(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const char* typeName(RegType t) { return t == RegType::Number ? "REG_DWORD" : "REG_SZ"; }

Result<std::map<std::string, RegValue>> readValues(const std::string& folder) {
  std::map<std::string, RegValue> out;
  const std::string file = folder + "/" + kValuesFile;
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return out;
    return SysError("open", file, errno);
  }
  std::string text;
  (void)ReadAll(fd, &text, file);
  ::close(fd);
  auto j = ParseJSON(text);
  if (!j.ok() || !j->is_array()) return Errorf("registry: %s is damaged", file);
  for (const Json& e : *j) {
    std::string name, type;
    if (!e.is_object() || ReadString(e, "name", &name) || ReadString(e, "type", &type)) {
      return Errorf("registry: %s is damaged", file);
    }
    RegValue v;
    if (type == "REG_DWORD") {
      uint64_t n = 0;
      if (ReadUint(e, "data", &n) || n > 0xFFFFFFFFu) return Errorf("registry: %s is damaged", file);
      v.Type = RegType::Number;
      v.Number = static_cast<uint32_t>(n);
    } else if (type == "REG_SZ") {
      if (ReadString(e, "data", &v.Text)) return Errorf("registry: %s is damaged", file);
    } else {
      return Errorf("registry: %s is damaged", file);
    }
    out[name] = std::move(v);
  }
  return out;
}

// The stored name that matches `name` ignoring letter case, or `name` itself.
std::string storedName(const std::map<std::string, RegValue>& values, const std::string& name) {
  for (const auto& [n, v] : values) {
    if (Utf8ToLower(n) == Utf8ToLower(name)) return n;
  }
  return name;
}

Result<RegValue> getValue(const std::string& folder, const std::string& name) {
  QM_ASSIGN_OR_RETURN(auto values, readValues(folder));
  auto it = values.find(storedName(values, name));
  if (it == values.end()) return SysError("registry: read value", name, ENOENT);
  return it->second;
}

}  // namespace

const char* RegRootName(RegRoot root) {
  switch (root) {
    case RegRoot::LocalMachine: return "HKEY_LOCAL_MACHINE";
  }
  return "?";
}

Result<std::unique_ptr<RegKey>> RegKey::Open(RegRoot root, const std::string& path) {
  QM_ASSIGN_OR_RETURN(auto chain, folders(root, path));
  if (!isFolder(chain.back())) return SysError("registry: open key", path, ENOENT);
  return std::unique_ptr<RegKey>(new RegKey(chain.back()));
}

Result<std::unique_ptr<RegKey>> RegKey::Create(RegRoot root, const std::string& path) {
  QM_ASSIGN_OR_RETURN(auto chain, folders(root, path));
  if (Error e = MakeDirs(chain.front(), 0755)) return Wrap(e, "registry: create key " + path);
  for (const std::string& f : chain) {
    if (::mkdir(f.c_str(), 0755) != 0 && errno != EEXIST) return SysError("registry: create key", path, errno);
    if (!isFolder(f)) return SysError("registry: create key", path, ENOTDIR);
  }
  return std::unique_ptr<RegKey>(new RegKey(chain.back()));
}

Result<std::string> RegKey::GetString(const std::string& name) const {
  QM_ASSIGN_OR_RETURN(RegValue v, getValue(folder_, name));
  if (v.Type != RegType::String) return Errorf("registry: the value %s is not a text", name);
  return v.Text;
}

Result<uint32_t> RegKey::GetNumber(const std::string& name) const {
  QM_ASSIGN_OR_RETURN(RegValue v, getValue(folder_, name));
  if (v.Type != RegType::Number) return Errorf("registry: the value %s is not a number", name);
  return v.Number;
}

Result<std::map<std::string, RegValue>> RegKey::Values() const { return readValues(folder_); }

Error RegKey::SetString(const std::string& name, const std::string& text) {
  RegValue v;
  v.Text = text;
  return set(name, v);
}

Error RegKey::SetNumber(const std::string& name, uint32_t number) {
  RegValue v;
  v.Type = RegType::Number;
  v.Number = number;
  return set(name, v);
}

Error RegKey::set(const std::string& name, const RegValue& v) {
  if (name.find('\0') != std::string::npos || !Utf8Valid(name)) return Errorf("registry: %q is not a value name", name);
  // Kept as JSON text, which holds only UTF-8: anything else would come back changed.
  if (v.Type == RegType::String && !Utf8Valid(v.Text)) {
    return Errorf("registry: the text for %s is not valid UTF-8", name);
  }
  QM_ASSIGN_OR_RETURN(auto values, readValues(folder_));
  values.erase(storedName(values, name));
  values[name] = v;
  Json list = Json::array();
  for (const auto& [n, val] : values) {
    Json e = {{"name", n}, {"type", typeName(val.Type)}};
    if (val.Type == RegType::Number) {
      e["data"] = val.Number;
    } else {
      e["data"] = val.Text;
    }
    list.push_back(std::move(e));
  }
  return WriteFileAtomic(folder_ + "/" + kValuesFile, DumpJSON(list, 2) + "\n", 0644);
}

Error DeleteRegKey(RegRoot root, const std::string& path) {
  QM_ASSIGN_OR_RETURN(auto chain, folders(root, path));
  const std::string& folder = chain.back();
  if (!isFolder(folder)) return SysError("registry: delete key", path, ENOENT);
  // A key with keys below it stays, values and all.
  DIR* d = ::opendir(folder.c_str());
  if (!d) return SysError("registry: delete key", path, errno);
  bool below = false;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != ".." && n != kValuesFile) below = true;
  }
  ::closedir(d);
  if (below) return SysError("registry: delete key", path, ENOTEMPTY);
  if (::unlink((folder + "/" + kValuesFile).c_str()) != 0 && errno != ENOENT) {
    return SysError("registry: delete key", path, errno);
  }
  if (::rmdir(folder.c_str()) != 0) return SysError("registry: delete key", path, errno);
  return {};
}

}  // namespace qm::platform
