// Fetching the notice, downloading an installer and checking one on disk.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/format.h"
#include "base/syserror.h"
#include "platform/file_write.h"
#include "platform/http.h"
#include "release/release.h"

namespace qm::release {

namespace {

const Error ErrCheckUnreachable = Error::New("could not reach Quillomar to check for a new version");
const Error ErrDownloadUnreachable = Error::New("could not reach Quillomar to download the new version");
const Error ErrInterrupted = Error::New("the download of the new version was interrupted");

// SHA-256 on the way; OpenSSL's uses the processor's SHA instructions where there are any,
// which keeps hashing well ahead of a fast download.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1; }
  void Add(const char* data, size_t n) { ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data, n) == 1; }
  // Lower-case hexadecimal; empty when hashing failed.
  std::string Hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), out, &n) != 1) return "";
    std::string hex;
    for (unsigned int i = 0; i < n; ++i) {
      hex += "0123456789abcdef"[out[i] >> 4];
      hex += "0123456789abcdef"[out[i] & 15];
    }
    return hex;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
  bool ok_ = false;
};

std::string address(std::string_view base, std::string_view name) {
  std::string url(base);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/" + std::string(name);
}

platform::HTTPRequest request(const WebClient* client, std::string url) {
  platform::HTTPRequest req;
  req.url = std::move(url);
  if (client) {
    req.timeout = client->Timeout;
    req.trustStore = client->TrustStore;
  }
  return req;
}

// The failure of an exchange that got no answer: the deadline's own, a request that could not
// be made as it came, else `unreachable`.
Error unanswered(const Context& ctx, const Error& err, const Error& unreachable) {
  if (Error e = ctx.Err()) return e;
  return err.Is(platform::ErrHTTPNoAnswer) ? unreachable : err;
}

// "<path>.part" while it is written: created afresh, never through a link and never reusing a
// file that is already there (whoever planted it), and removed on every way out unless kept.
class PartFile {
 public:
  explicit PartFile(std::string path) : path_(std::move(path)) {}
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (made_ && !kept_) removeOwn();
  }

  Error Create() {
    // Unlinking removes a leftover or a planted link or file by its name only; what it pointed
    // to is never touched. Where the name cannot be freed, the exclusive create fails.
    ::unlink(path_.c_str());
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return SysError("open", path_, errno);
    made_ = true;
    struct stat st {};
    if (::fstat(fd_, &st) == 0) {
      dev_ = st.st_dev;
      ino_ = st.st_ino;
    }
    return {};
  }
  Error Write(const char* p, size_t n) {
    return platform::WriteAll(fd_, p, n, path_);
  }
  // Closes and renames the file to `to`, where it stays.
  Error Keep(const std::string& to) {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return SysError("close", path_, errno);
    if (::rename(path_.c_str(), to.c_str()) != 0) return SysError("rename", path_, errno);
    kept_ = true;
    return {};
  }

 private:
  // Only while the name still is the file made here.
  void removeOwn() {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
  }

  std::string path_;
  int fd_ = -1;
  bool made_ = false;
  bool kept_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace

Result<Manifest> Fetch(const Context& ctx, const WebClient* client, std::string_view base,
                       std::span<const uint8_t> key) {
  platform::HTTPRequest req = request(client, address(base, "latest.json"));
  req.headers.push_back("Cache-Control: no-cache");
  std::string notice;
  platform::HTTPReceiver take;
  take.begin = [](long status) { return status == 200; };
  take.data = [&notice](std::span<const char> piece) {
    // Read no further than the limit; what is cut off makes the notice fail to decode.
    size_t room = kMaxNotice - notice.size();
    notice.append(piece.data(), std::min(room, piece.size()));
    return piece.size() < room;
  };
  auto out = platform::HTTPExchange(ctx, req, take);
  if (!out.ok()) return unanswered(ctx, out.error(), ErrCheckUnreachable);
  if (out->status == 404) return ErrNotPublished;
  if (out->status != 200) return Error::New(Format("checking for a new version failed (%d)", out->status));
  if (out->bodyErr) return unanswered(ctx, platform::ErrHTTPNoAnswer, ErrCheckUnreachable);
  return Verify(key, notice);
}

Error Download(const Context& ctx, const WebClient* client, std::string_view base, const std::string& path,
               const Progress& progress, const Manifest& m) {
  if (Error e = check(m)) return e;
  if (m.Size > kMaxInstaller) return ErrNotValid;

  PartFile part(path + ".part");
  Error fileErr;
  Digest digest;
  int64_t count = 0;
  const int64_t limit = m.Size + 1;  // one byte past the announced size tells a longer file
  // Every piece is written, counted and reported as it is read: on a slow link the progress and
  // the ".part" file move with each piece, not only once 128 KiB have come.
  auto takePiece = [&](std::span<const char> data) -> bool {
    const int64_t room = limit - count;
    if (room <= 0) return false;  // the limit: the rest is never read
    if (static_cast<int64_t>(data.size()) > room) data = data.first(static_cast<size_t>(room));
    if ((fileErr = part.Write(data.data(), data.size()))) return false;
    digest.Add(data.data(), data.size());
    count += static_cast<int64_t>(data.size());
    if (progress) progress(std::min(count, m.Size), m.Size);
    return count < limit;
  };

  platform::HTTPReceiver take;
  take.pieceBytes = kPiece;
  take.begin = [&](long status) {
    if (status != 200) return false;
    fileErr = part.Create();
    return !fileErr;
  };
  take.data = [&](std::span<const char> data) {
    // The transfer hands over at most kPiece bytes at a time; a larger hand-over still goes in
    // pieces of that size.
    while (!data.empty()) {
      const size_t n = std::min(data.size(), kPiece);
      if (!takePiece(data.first(n))) return false;
      data = data.subspan(n);
    }
    return true;
  };
  auto out = platform::HTTPExchange(ctx, request(client, address(base, m.File)), take);
  if (!out.ok()) return unanswered(ctx, out.error(), ErrDownloadUnreachable);
  if (out->status != 200) return Error::New(Format("downloading the new version failed (%d)", out->status));
  if (fileErr) return fileErr;
  if (out->bodyErr) {
    if (Error e = ctx.Err()) return e;
    return ErrInterrupted;
  }
  if (count != m.Size || digest.Hex() != m.SHA256) return ErrMismatch;
  return part.Keep(path);
}

Error CheckFile(const std::string& path, const Manifest& m) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  Digest digest;
  int64_t count = 0;
  const int64_t limit = m.Size < INT64_MAX ? m.Size + 1 : m.Size;  // the manifest is not checked here
  std::vector<char> buf(kPiece);
  Error err;
  while (count < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit - count));
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = SysError("read", path, errno);
      break;
    }
    if (n == 0) break;
    digest.Add(buf.data(), static_cast<size_t>(n));
    count += n;
  }
  ::close(fd);
  if (err) return err;
  if (count != m.Size || digest.Hex() != m.SHA256) return ErrMismatch;
  return {};
}

}  // namespace qm::release
