#include "platform/system/dataprotect.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "base/syserror.h"
#include "platform/file_write.h"
#include "platform/folders.h"

namespace qm::platform {

const Error ErrDataInvalid = Error::New("data protection: the data is invalid");
const Error ErrKeyNotValid = Error::New("data protection: key not valid for use in specified state");

namespace {

using Key = std::array<uint8_t, crypto_secretbox_KEYBYTES>;

// Blob: magic, scope byte, key check, nonce, secretbox (tag and sealed bytes).
constexpr char kMagic[4] = {'Q', 'D', 'P', '1'};
constexpr uint8_t kUserScope = 'u';
constexpr uint8_t kMachineScope = 'm';
constexpr size_t kCheckBytes = 8;
constexpr size_t kHeader = sizeof kMagic + 1 + kCheckBytes;
constexpr size_t kOverhead = kHeader + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;

constexpr const char* kFolder = "quillomar-protect";

void initSodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();  // no random source: nothing can be sealed safely
}

// A short fingerprint of a key, so that a blob of a foreign key is told apart from damage.
std::array<uint8_t, kCheckBytes> keyCheck(const Key& k) {
  static constexpr char ctx[] = "quillomar data protection key check";
  uint8_t full[crypto_generichash_BYTES_MIN];
  crypto_generichash(full, sizeof full, reinterpret_cast<const uint8_t*>(ctx), sizeof ctx - 1, k.data(), k.size());
  std::array<uint8_t, kCheckBytes> out;
  std::memcpy(out.data(), full, out.size());
  return out;
}

struct KeySpot {
  std::string dir;
  std::string path;
  mode_t dirMode;
  mode_t fileMode;
  bool ownOnly;  // the key must belong to the calling user
};

Result<KeySpot> spotFor(DataScope scope) {
  if (scope == DataScope::User) {
    QM_ASSIGN_OR_RETURN(std::string base, LocalAppData());
    std::string dir = base + "/" + kFolder;
    return KeySpot{dir, dir + "/user.key", 0700, 0600, true};
  }
  QM_ASSIGN_OR_RETURN(std::string base, ProgramData());
  std::string dir = base + "/" + kFolder;
  return KeySpot{dir, dir + "/machine.key", 0755, 0644, false};
}

// Reads an existing key; ENOENT when there is none yet.
Result<Key> readKey(const KeySpot& s) {
  int fd = ::open(s.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return SysError("open", s.path, errno);
  struct stat st{};
  Key k{};
  ssize_t n = -1;
  Error err;
  if (::fstat(fd, &st) != 0) {
    err = SysError("stat", s.path, errno);
  } else if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(k.size())) {
    err = Errorf("data protection: %s is not a key file", s.path);
  } else if (s.ownOnly && st.st_uid != ::geteuid()) {
    err = Errorf("data protection: %s belongs to another user", s.path);
  } else {
    n = ::read(fd, k.data(), k.size());
    if (n < 0) err = SysError("read", s.path, errno);
    else if (static_cast<size_t>(n) != k.size()) err = Errorf("data protection: %s is not a key file", s.path);
  }
  ::close(fd);
  if (err) return err;
  return k;
}

// Makes the key when it is missing. Several processes may race here: each writes a complete
// candidate that takes the name only where none has it, so the first one wins and every
// process then reads that one.
Error createKey(const KeySpot& s) {
  struct stat st{};
  bool hadDir = ::stat(s.dir.c_str(), &st) == 0;
  QM_RETURN_IF_ERROR(MakeDirs(s.dir, s.dirMode));
  if (!hadDir) ::chmod(s.dir.c_str(), s.dirMode);  // exact, whatever the umask

  Key k;
  randombytes_buf(k.data(), k.size());
  Error err = WriteFileAtomic(s.path, std::string_view(reinterpret_cast<const char*>(k.data()), k.size()), s.fileMode,
                              {.replace = false});
  sodium_memzero(k.data(), k.size());
  return err;
}

Result<Key> loadKey(DataScope scope, bool create) {
  initSodium();
  QM_ASSIGN_OR_RETURN(KeySpot s, spotFor(scope));
  auto k = readKey(s);
  if (k.ok() || !IsNotExist(k.error())) return k;
  if (!create) return ErrKeyNotValid;  // nothing was ever sealed with a key of this user
  QM_RETURN_IF_ERROR(createKey(s));
  return readKey(s);
}

}  // namespace

Result<std::string> UserKeyPath() {
  QM_ASSIGN_OR_RETURN(KeySpot s, spotFor(DataScope::User));
  return s.path;
}

Result<std::string> MachineKeyPath() {
  QM_ASSIGN_OR_RETURN(KeySpot s, spotFor(DataScope::Machine));
  return s.path;
}

Result<Bytes> ProtectData(std::span<const uint8_t> secret, DataScope scope) {
  QM_ASSIGN_OR_RETURN(Key k, loadKey(scope, true));
  Bytes blob(kOverhead + secret.size());
  std::memcpy(blob.data(), kMagic, sizeof kMagic);
  blob[sizeof kMagic] = scope == DataScope::User ? kUserScope : kMachineScope;
  auto check = keyCheck(k);
  std::memcpy(blob.data() + sizeof kMagic + 1, check.data(), check.size());
  uint8_t* nonce = blob.data() + kHeader;
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, secret.data(), secret.size(), nonce, k.data());
  sodium_memzero(k.data(), k.size());
  return blob;
}

Result<Bytes> UnprotectData(std::span<const uint8_t> blob) {
  if (blob.size() < kOverhead || std::memcmp(blob.data(), kMagic, sizeof kMagic) != 0) return ErrDataInvalid;
  DataScope scope;
  switch (blob[sizeof kMagic]) {
    case kUserScope: scope = DataScope::User; break;
    case kMachineScope: scope = DataScope::Machine; break;
    default: return ErrDataInvalid;
  }
  QM_ASSIGN_OR_RETURN(Key k, loadKey(scope, false));
  auto check = keyCheck(k);
  if (std::memcmp(blob.data() + sizeof kMagic + 1, check.data(), check.size()) != 0) {
    sodium_memzero(k.data(), k.size());
    return ErrKeyNotValid;
  }
  const uint8_t* nonce = blob.data() + kHeader;
  const uint8_t* sealed = nonce + crypto_secretbox_NONCEBYTES;
  size_t sealedLen = blob.size() - kHeader - crypto_secretbox_NONCEBYTES;
  Bytes out(sealedLen - crypto_secretbox_MACBYTES);
  int rc = crypto_secretbox_open_easy(out.data(), sealed, sealedLen, nonce, k.data());
  sodium_memzero(k.data(), k.size());
  if (rc != 0) return ErrDataInvalid;
  return out;
}

}  // namespace qm::platform
