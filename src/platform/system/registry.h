// The registry: keys named by paths of names separated by "\" (letter case does not count), each
// holding named values that are texts (REG_SZ) or 32-bit numbers (REG_DWORD).
//
// Here it is a tree of folders below var/lib/registry/<root key> under the redirecting root:
// one folder per key, named by its lower-cased name with every byte other than a-z, 0-9, "_"
// and "-" written as "%XX", and the key's values in the file "values.json" inside it (written
// atomically). Everyone may read the local-machine keys; only administrators may change them,
// which the files' owner and modes make so.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/result.h"

namespace qm::platform {

enum class RegRoot { LocalMachine };  // HKEY_LOCAL_MACHINE

// "HKEY_LOCAL_MACHINE".
const char* RegRootName(RegRoot root);

enum class RegType { String, Number };  // REG_SZ, REG_DWORD

struct RegValue {
  RegType Type = RegType::String;
  std::string Text;    // a String's
  uint32_t Number = 0; // a Number's
};

class RegKey {
 public:
  // Opens an existing key; a missing one gives a failure that IsNotExist recognises.
  static Result<std::unique_ptr<RegKey>> Open(RegRoot root, const std::string& path);
  // Opens the key, making it and the keys above it when missing (needs administrator rights).
  static Result<std::unique_ptr<RegKey>> Create(RegRoot root, const std::string& path);

  // The value's text or number; a missing value, or one of the other type, gives a failure
  // (IsNotExist for a missing one).
  Result<std::string> GetString(const std::string& name) const;
  Result<uint32_t> GetNumber(const std::string& name) const;
  // Every value, by name.
  Result<std::map<std::string, RegValue>> Values() const;

  Error SetString(const std::string& name, const std::string& text);
  Error SetNumber(const std::string& name, uint32_t number);

  const std::string& Folder() const { return folder_; }

 private:
  explicit RegKey(std::string folder) : folder_(std::move(folder)) {}
  Error set(const std::string& name, const RegValue& v);
  std::string folder_;
};

// Deletes a key that has no keys below it, with its values. A missing key gives a failure that
// IsNotExist recognises; one with keys below it is refused.
Error DeleteRegKey(RegRoot root, const std::string& path);

}  // namespace qm::platform
