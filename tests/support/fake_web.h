// Test support: the program's web site, played on a free loopback port over HTTPS (a CA made for
// it at start; trust CAFile()) or plain HTTP. It serves what the test puts at each path, a text
// or a file on disk streamed as it is sent, answers 404 for anything else, records every
// request, and misbehaves per path on request: another status, a late answer, a body cut or
// stalled part-way, one that runs past the file, or one paced to a rate.
//
// A release, as the self-update tests publish one (signing helpers in release/publish.h; the
// installer's file name is "Quillomar-" and the version, without a suffix on this platform):
//
//   test::FakeWebSite site;                        // https://127.0.0.1:P; trust site.CAFile()
//   release::KeyPair key = *release::NewKeyPair();
//   release::Manifest m = *release::ManifestFor(dir + "/Quillomar-1.2.4", "1.2.4", now, "notes");
//   site.Put("/releases/latest.json", *release::SignNotice(key.Seed, m));
//   site.PutFile("/releases/" + m.File, dir + "/Quillomar-1.2.4");
//   site.SetFault("/releases/" + m.File, {.cutAfter = m.Size / 2});   // a broken download
//   site.SetFault("/releases/" + m.File, {.bytesPerSecond = 1 << 20}); // a slow one
//
// An App reaches it through AppOptions::Web{site.URL(), site.CAFile(), key.Public}. Requests()
// and Count() tell what was asked (say, that a reused installer was not fetched again).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qm::test {

struct FakeWebOptions {
  bool tls = true;
};

class FakeWebSite {
 public:
  // How a request to one path is answered instead of normally. The fields combine: a delay,
  // then the status (with `body` in place of the content when not 200), then the content
  // paced, grown, cut or stalled.
  struct Fault {
    int status = 0;  // 0: the normal status (200, or 404 for a path with nothing)
    std::string body;
    std::chrono::milliseconds delay{0};  // before the answer begins
    int64_t extraBytes = 0;  // bytes sent after the content (and counted in Content-Length)
    int64_t cutAfter = -1;    // close the connection after this many bytes of the body
    int64_t stallAfter = -1;  // send nothing more after this many bytes, until Release or the end
    int64_t bytesPerSecond = 0;  // pace the body; 0: as fast as it goes
    int times = -1;  // how many requests it applies to; -1: every one
  };
  struct Seen {
    std::string method;
    std::string path;  // without the query
    std::map<std::string, std::string> headers;  // names in lower case
  };

  explicit FakeWebSite(FakeWebOptions opts = {});
  ~FakeWebSite();  // ends stalled answers, then stops
  FakeWebSite(const FakeWebSite&) = delete;
  FakeWebSite& operator=(const FakeWebSite&) = delete;

  bool ok() const;
  int port() const;
  // The site's base address, "https://127.0.0.1:P" (or http://): what a build names as its web site.
  std::string URL() const;
  // The CA certificate to trust for the site; empty for plain HTTP.
  std::string CAFile() const;

  // Serves `body` at `path` (for example "/releases/latest.json").
  void Put(const std::string& path, std::string body);
  // Serves the file at `file` at `path`, read from disk while it is sent; its size is taken
  // when a request comes.
  void PutFile(const std::string& path, const std::string& file);
  // Nothing at `path` any more (404).
  void Remove(const std::string& path);

  void SetFault(const std::string& path, Fault f);
  void ClearFaults();
  // Lets the answers that are stalled now go on (they then send the rest); an answer that
  // reaches its stall later waits for the next Release.
  void Release();
  // How many answers wait at their stall now. A request is counted (Count) before its answer
  // reaches the stall, so a test that releases it waits for this first.
  int Stalled() const;

  std::vector<Seen> Requests() const;
  int Count(const std::string& path) const;
  void ClearRequests();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::test
