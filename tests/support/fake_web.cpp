#include "support/fake_web.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "support/httplib_site.h"

namespace qm::test {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// An open file, closed when the last answer that reads it is done.
struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) close(fd);
  }
};

constexpr size_t kPiece = 256 * 1024;

}  // namespace

struct FakeWebSite::Impl {
  struct Content {
    bool isFile = false;
    std::string text;  // or the file's path
  };

  std::unique_ptr<HttplibSite> http;
  bool ok = false;

  mutable std::mutex m;
  std::condition_variable wake;  // stopping, or stalled answers released
  bool stopping = false;
  uint64_t releases = 0;
  int stalledNow = 0;  // answers waiting in stall()
  std::map<std::string, Content> content;
  std::map<std::string, Fault> faults;
  std::vector<Seen> seen;

  // Sleeps unless the site stops first; false when it stops.
  bool pause(std::chrono::steady_clock::time_point until) {
    std::unique_lock<std::mutex> lk(m);
    return !wake.wait_until(lk, until, [&] { return stopping; });
  }

  // Waits for Release; false when the site stops first.
  bool stall() {
    std::unique_lock<std::mutex> lk(m);
    uint64_t at = releases;
    ++stalledNow;
    wake.wait(lk, [&] { return stopping || releases != at; });
    --stalledNow;
    return !stopping;
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    Fault f;
    bool faulty = false;
    std::optional<Content> c;
    {
      std::lock_guard<std::mutex> lk(m);
      Seen s{req.method, req.path, {}};
      for (const auto& [k, v] : req.headers) s.headers[lower(k)] = v;
      seen.push_back(std::move(s));
      auto it = faults.find(req.path);
      if (it != faults.end() && it->second.times != 0) {
        f = it->second;
        faulty = true;
        if (it->second.times > 0) --it->second.times;
      }
      if (auto ct = content.find(req.path); ct != content.end()) c = ct->second;
    }
    if (faulty && f.delay.count() > 0 && !pause(std::chrono::steady_clock::now() + f.delay)) {
      res.status = 503;
      return;
    }
    if (faulty && f.status != 0 && f.status != 200) {
      res.status = f.status;
      if (!f.body.empty()) res.set_content(f.body, "text/plain");
      return;
    }
    if (!c) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }

    auto file = std::make_shared<OpenFile>();
    int64_t size = static_cast<int64_t>(c->text.size());
    if (c->isFile) {
      file->fd = open(c->text.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      if (file->fd < 0 || fstat(file->fd, &st) != 0) {
        res.status = 500;
        return;
      }
      size = st.st_size;
    }
    int64_t total = size + (faulty ? f.extraBytes : 0);
    auto text = std::make_shared<std::string>(c->isFile ? "" : std::move(c->text));
    auto start = std::chrono::steady_clock::now();
    bool stalled = false;
    res.set_content_provider(
        static_cast<size_t>(total), "application/octet-stream",
        [this, f, faulty, file, text, size, total, start, stalled](size_t offset, size_t, httplib::DataSink& sink) mutable {
          int64_t at = static_cast<int64_t>(offset);
          int64_t end = std::min<int64_t>(total, at + static_cast<int64_t>(kPiece));
          if (faulty) {
            if (f.cutAfter >= 0 && at >= f.cutAfter) return false;
            if (f.stallAfter >= 0 && at >= f.stallAfter && !stalled) {
              if (!stall()) return false;
              stalled = true;
            }
            if (f.cutAfter >= 0) end = std::min(end, f.cutAfter);
            if (f.stallAfter >= 0 && !stalled) end = std::min(end, f.stallAfter);
            if (f.bytesPerSecond > 0) {
              auto due = start + std::chrono::microseconds(at * 1000000 / f.bytesPerSecond);
              if (!pause(due)) return false;
              end = std::min(end, at + std::max<int64_t>(1, f.bytesPerSecond / 20));
            }
          }
          std::string piece(static_cast<size_t>(end - at), '\n');  // past the content: the extra bytes
          int64_t fromContent = std::max<int64_t>(0, std::min(end, size) - at);
          if (fromContent > 0) {
            if (file->fd >= 0) {
              ssize_t n = pread(file->fd, piece.data(), static_cast<size_t>(fromContent), at);
              if (n != fromContent) return false;
            } else {
              std::copy_n(text->data() + at, fromContent, piece.data());
            }
          }
          return sink.write(piece.data(), piece.size());
        });
  }
};

FakeWebSite::FakeWebSite(FakeWebOptions opts) : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  // Stalled answers hold a thread each.
  d.http = std::make_unique<HttplibSite>(opts.tls, "web", 16);
  if (!d.http->server()) return;
  d.http->server()->Get(".*", [&d](const httplib::Request& q, httplib::Response& s) { d.serve(q, s); });
  d.ok = d.http->Start();
}

FakeWebSite::~FakeWebSite() {
  Impl& d = *impl_;
  {
    std::lock_guard<std::mutex> lk(d.m);
    d.stopping = true;
  }
  d.wake.notify_all();
  d.http->Stop();
}

bool FakeWebSite::ok() const { return impl_->ok; }
int FakeWebSite::port() const { return impl_->http->port(); }
std::string FakeWebSite::URL() const { return impl_->http->URL(); }
std::string FakeWebSite::CAFile() const { return impl_->http->CAFile(); }

void FakeWebSite::Put(const std::string& path, std::string body) {
  std::lock_guard<std::mutex> lk(impl_->m);
  impl_->content[path] = {false, std::move(body)};
}

void FakeWebSite::PutFile(const std::string& path, const std::string& file) {
  std::lock_guard<std::mutex> lk(impl_->m);
  impl_->content[path] = {true, file};
}

void FakeWebSite::Remove(const std::string& path) {
  std::lock_guard<std::mutex> lk(impl_->m);
  impl_->content.erase(path);
}

void FakeWebSite::SetFault(const std::string& path, Fault f) {
  std::lock_guard<std::mutex> lk(impl_->m);
  impl_->faults[path] = std::move(f);
}

void FakeWebSite::ClearFaults() {
  std::lock_guard<std::mutex> lk(impl_->m);
  impl_->faults.clear();
}

void FakeWebSite::Release() {
  {
    std::lock_guard<std::mutex> lk(impl_->m);
    ++impl_->releases;
  }
  impl_->wake.notify_all();
}

int FakeWebSite::Stalled() const {
  std::lock_guard<std::mutex> lk(impl_->m);
  return impl_->stalledNow;
}

std::vector<FakeWebSite::Seen> FakeWebSite::Requests() const {
  std::lock_guard<std::mutex> lk(impl_->m);
  return impl_->seen;
}

int FakeWebSite::Count(const std::string& path) const {
  std::lock_guard<std::mutex> lk(impl_->m);
  return static_cast<int>(
      std::count_if(impl_->seen.begin(), impl_->seen.end(), [&](const Seen& s) { return s.path == path; }));
}

void FakeWebSite::ClearRequests() {
  std::lock_guard<std::mutex> lk(impl_->m);
  impl_->seen.clear();
}

}  // namespace qm::test
