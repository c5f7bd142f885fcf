// release-sign: the publisher's tool for release notices.
//
//   release-sign keygen SECRET-FILE
//       makes a key pair: the secret seed goes into SECRET-FILE (base64, mode 0600, never
//       overwritten), the public key (the build's QUILLOMAR_RELEASE_KEY) to standard output
//   release-sign sign SECRET-FILE INSTALLER VERSION [NOTES]
//       writes "latest.json" beside INSTALLER, announcing it as VERSION released now
//   release-sign verify PUBLIC-KEY NOTICE
//       checks a notice as a copy of the program would and prints what it announces
//
// Status 0 on success, 1 on failure, 2 for a command it does not know.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/bytes.h"
#include "base/rfc3339.h"
#include "platform/file_write.h"
#include "release/publish.h"
#include "release/release.h"

using namespace qm;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: release-sign keygen SECRET-FILE\n"
               "       release-sign sign SECRET-FILE INSTALLER VERSION [NOTES]\n"
               "       release-sign verify PUBLIC-KEY NOTICE\n");
  return 2;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "release-sign: %s\n", why.c_str());
  return 1;
}

bool readText(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream s;
  s << f.rdbuf();
  *out = s.str();
  return !f.bad();
}

// Writes `text` to a new file (never replacing one) with `mode`.
std::string writeNew(const std::string& path, const std::string& text, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return path + ": " + std::strerror(errno);
  bool ok = !platform::WriteAll(fd, text, path);
  ok = ::close(fd) == 0 && ok;
  return ok ? "" : path + ": cannot be written";
}

int keygen(const std::string& secretFile) {
  auto pair = release::NewKeyPair();
  if (!pair.ok()) return fail(pair.error().Message());
  if (std::string e = writeNew(secretFile, Base64Encode(pair->Seed) + "\n", 0600); !e.empty()) return fail(e);
  std::printf("%s\n", pair->Public.c_str());
  return 0;
}

int sign(const std::string& secretFile, const std::string& installer, const std::string& version,
         const std::string& notes) {
  std::string text;
  if (!readText(secretFile, &text)) return fail("cannot read " + secretFile);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  auto seed = Base64Decode(text);
  if (!seed.ok()) return fail(secretFile + " holds no signing key");
  auto pair = release::KeyPairFromSeed(*seed);
  if (!pair.ok()) return fail(secretFile + ": " + pair.error().Message());
  auto m = release::ManifestFor(installer, version, std::chrono::system_clock::now(), notes);
  if (!m.ok()) return fail(m.error().Message());
  auto notice = release::SignNotice(*seed, *m);
  if (!notice.ok()) return fail(notice.error().Message());
  // Checked as a copy will check it, before anyone can fetch it.
  auto back = release::Verify(*release::ParsePublicKey(pair->Public), *notice);
  if (!back.ok()) return fail(back.error().Message());
  std::string out = (std::filesystem::path(installer).parent_path() / "latest.json").string();
  // A reader of the notice never sees half of it.
  if (Error e = platform::WriteFileAtomic(out, *notice + "\n", 0644)) return fail(e.Message());
  std::printf("%s: %s %s, %lld bytes, sha256 %s\n", out.c_str(), m->File.c_str(), m->Version.c_str(),
              static_cast<long long>(m->Size), m->SHA256.c_str());
  return 0;
}

int verify(const std::string& publicKey, const std::string& noticeFile) {
  auto key = release::ParsePublicKey(publicKey);
  if (!key.ok()) return fail(key.error().Message());
  std::string notice;
  if (!readText(noticeFile, &notice)) return fail("cannot read " + noticeFile);
  auto m = release::Verify(*key, notice);
  if (!m.ok()) return fail(m.error().Message());
  std::printf("version %s\nfile %s\nsize %lld\nsha256 %s\nreleased %s\n", m->Version.c_str(), m->File.c_str(),
              static_cast<long long>(m->Size), m->SHA256.c_str(), FormatRFC3339(m->Released).c_str());
  if (!m->Notes.empty()) std::printf("notes %s\n", m->Notes.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "keygen" && argc == 3) return keygen(argv[2]);
  if (cmd == "sign" && (argc == 5 || argc == 6)) return sign(argv[2], argv[3], argv[4], argc == 6 ? argv[5] : "");
  if (cmd == "verify" && argc == 4) return verify(argv[2], argv[3]);
  return usage();
}
