// Release notices and installer downloads. The web site publishes, in one folder, a notice
// "latest.json" (an Ed25519-signed envelope around a Manifest) and the installers beside it;
// a key built into the program verifies the notice, so a copy only offers and installs what the
// makers announced. This package fetches and verifies the notice, orders versions, downloads an
// announced installer with its size and hash checked, and checks a file already on disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"

namespace qm::release {

// What a notice announces.
struct Manifest {
  std::string Version;
  std::string File;  // the installer's file name, beside the notice
  int64_t Size = 0;
  std::string SHA256;  // 64 lower-case hexadecimal digits
  WallTime Released{};
  std::string Notes;

  bool operator==(const Manifest&) const = default;
};

// Limits of what is read from the site.
inline constexpr size_t kMaxNotice = 65536;
inline constexpr int64_t kMaxInstaller = 419430400;  // 400 MiB
inline constexpr size_t kPiece = 131072;             // downloads are read in pieces of 128 KiB

// The installer's name ends in the platform's executable suffix (none here: the program ships
// as one executable without one).
#ifdef _WIN32
inline constexpr std::string_view kExecutableSuffix = ".exe";
#else
inline constexpr std::string_view kExecutableSuffix = "";
#endif

// How requests travel. Without one, a default client: no overall limit (the caller's deadline
// bounds every request) and the system's trust store.
struct WebClient {
  std::chrono::milliseconds Timeout{0};  // zero: none
  std::string TrustStore;                // PEM file of the authorities to trust; empty: the system's
};

// The failures callers tell apart.
extern const Error ErrNotPublished;  // "release: no version has been published yet"
extern const Error ErrNotSigned;     // "release: the release notice is not signed by Quillomar"
extern const Error ErrNotValid;      // "release: the release notice is not valid"
extern const Error ErrMismatch;      // "release: the download does not match the release that was announced"

// A key from its text (standard base64 of 32 bytes, white space around it ignored): empty
// bytes and no error for an empty text, "release: not a public key" for anything else.
Result<Bytes> ParsePublicKey(std::string_view text);
// ParsePublicKey of the key built into this copy.
Result<Bytes> PublicKey();

// The manifest of a notice that `key` signed, after its fields were checked; on failure the
// manifest is never given.
Result<Manifest> Verify(std::span<const uint8_t> key, std::string_view notice);

// The field checks of a manifest: a version, an installer's file name, a size and a hash.
Error check(const Manifest& m);

// `version` is three numbers without leading zeros, each fitting in 63 bits, and an optional
// "-" pre-release of [0-9A-Za-z.-].
bool IsVersion(std::string_view version);
// True when a is newer than b; a text that is not a version is older than any version.
bool Newer(std::string_view a, std::string_view b);
// "Quillomar-" and a name of [0-9A-Za-z.-] starting with a letter or digit, without "..",
// ending in the executable suffix.
bool IsInstallerName(std::string_view file);

// Reads and verifies "latest.json" in the folder at `base`.
Result<Manifest> Fetch(const Context& ctx, const WebClient* client, std::string_view base,
                       std::span<const uint8_t> key);

// Downloads the installer `m` announces, beside the notice at `base`, to `path`: streamed
// through "<path>.part" and renamed only once its size and hash match. `progress(done, total)`
// (may be empty) runs after every piece. A failure leaves no ".part" and `path` as it was.
using Progress = std::function<void(int64_t done, int64_t total)>;
Error Download(const Context& ctx, const WebClient* client, std::string_view base, const std::string& path,
               const Progress& progress, const Manifest& m);

// Nil when the file at `path` is exactly the installer `m` announces (size and hash).
Error CheckFile(const std::string& path, const Manifest& m);

}  // namespace qm::release
