// Helpers for the tests of this package only: an Access with given folders, the other end of a
// connection played by a test, and file trees to send and compare.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "files/manager.h"
#include "files/test_access.h"
#include "files/paths.h"
#include "platform/folders.h"
#include "proto/file_messages.h"
#include "support/message_pipe.h"
#include "support/process.h"

namespace qm::files::testing {

using namespace std::chrono_literals;

// How long a test waits for file work to happen. Passing tests take milliseconds; this bounds
// only a wait that is going to fail. The work is real folder and file work, often as another
// user, and a machine busy with the whole suite's writes slows it by two orders of magnitude
// (folder operations wait for the file system's journal): seconds for what takes ms alone.
inline constexpr std::chrono::milliseconds kPatience = 30s;

// A viewer's Manager (end 0) and a host's (end 1) connected by an in-memory channel.
struct Connected {
  std::unique_ptr<test::MessagePipe> pipe;
  std::unique_ptr<Manager> viewer, host;

  void Start(Options vo, Options ho, Timeouts vt = {}, Timeouts ht = {}) {
    pipe = std::make_unique<test::MessagePipe>();
    attach(0, vo);
    attach(1, ho);
    viewer = Manager::New(std::move(vo), vt);
    host = Manager::New(std::move(ho), ht);
    pipe->Start(0, [this](const Bytes& m) { viewer->Handle(m); });
    pipe->Start(1, [this](const Bytes& m) { host->Handle(m); });
  }
  // Ends the connection; no message reaches a Manager once it goes.
  void Stop() {
    if (pipe) pipe->Close();
    viewer.reset();
    host.reset();
  }
  ~Connected() { Stop(); }

 private:
  void attach(int end, Options& o) {
    o.Send = pipe->Sender(end);
    o.Buffered = pipe->BufferedOf(end);
    o.Done = pipe->Done();
  }
};

inline Timeouts fastTimeouts() {
  Timeouts t;
  t.Accept = t.Arrived = t.Stall = t.Idle = t.Answer = 400ms;
  return t;
}

// The other end of a connection, played by the test: records what the Manager sends.
class Wire {
 public:
  std::function<Error(std::span<const uint8_t>)> Send() {
    return [this](std::span<const uint8_t> m) {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [&] { return !held_; });
      msgs_.emplace_back(m.begin(), m.end());
      times_.push_back(std::chrono::steady_clock::now());
      cv_.notify_all();
      return Error();
    };
  }

  std::vector<Bytes> Of(uint8_t type) {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<Bytes> out;
    for (auto& m : msgs_) {
      if (!m.empty() && m[0] == type) out.push_back(m);
    }
    return out;
  }

  std::vector<std::chrono::steady_clock::time_point> TimesOf(uint8_t type) {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<std::chrono::steady_clock::time_point> out;
    for (size_t i = 0; i < msgs_.size(); ++i) {
      if (msgs_[i][0] == type) out.push_back(times_[i]);
    }
    return out;
  }

  // Waits for the n-th (from 1) message of `type` that satisfies `pred`.
  std::optional<Bytes> WaitFor(uint8_t type, std::function<bool(const Bytes&)> pred = {}, size_t n = 1,
                               std::chrono::milliseconds timeout = kPatience) {
    std::unique_lock<std::mutex> lk(mu_);
    std::optional<Bytes> found;
    cv_.wait_for(lk, timeout, [&] {
      size_t seen = 0;
      for (auto& m : msgs_) {
        if (m[0] == type && (!pred || pred(m)) && ++seen == n) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Waits for a FileCancel for file `id` and gives its reason.
  std::optional<std::string> CancelOf(uint32_t id, uint8_t side, std::chrono::milliseconds timeout = kPatience) {
    auto m = WaitFor(
        proto::type::FileCancel,
        [&](const Bytes& b) {
          uint8_t s;
          uint32_t i;
          std::string r;
          return proto::ParseFileCancel(b, &s, &i, &r) && s == side && i == id;
        },
        1, timeout);
    if (!m) return std::nullopt;
    uint8_t s;
    uint32_t i;
    std::string r;
    proto::ParseFileCancel(*m, &s, &i, &r);
    return r;
  }

  size_t Count(uint8_t type) { return Of(type).size(); }

  // While held, every Send waits: a channel that the other computer does not read.
  void Hold(bool held) {
    std::lock_guard<std::mutex> lk(mu_);
    held_ = held;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Bytes> msgs_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  bool held_ = false;
};

inline proto::FileOffer offerOf(const Bytes& m) {
  proto::FileOffer o;
  EXPECT_TRUE(proto::ParseJSON(m, &o));
  return o;
}

inline Bytes offerMsg(uint32_t id, std::string name, int64_t size, uint32_t batch, int64_t count, int64_t total,
                      uint32_t ask = 0, bool paste = false) {
  return proto::JSON(proto::type::FileOffer, proto::FileOffer{id, std::move(name), size, batch, count, total, ask, paste, ""});
}

inline Bytes chunkMsg(uint32_t id, const std::string& data) {
  Bytes m(proto::kFileHead + data.size());
  proto::PutFileData(m.data(), id);
  std::copy(data.begin(), data.end(), m.begin() + proto::kFileHead);
  return m;
}

// Waits until `pred` holds, polling.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kPatience) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

inline std::optional<Transfer> transferOf(const Manager& m, uint64_t id) {
  for (auto& t : m.Transfers()) {
    if (t.ID == id) return t;
  }
  return std::nullopt;
}

// Batch `id` of a Manager, waiting for it to be final.
inline Transfer finalOf(const Manager& m, uint64_t id, std::chrono::milliseconds timeout = kPatience) {
  std::optional<Transfer> t;
  eventually(
      [&] {
        t = transferOf(m, id);
        return t && t->State >= StateDone;
      },
      timeout);
  if (!t || t->State < StateDone) {
    ADD_FAILURE() << "batch " << id << (t ? " is not final" : " is not there");
    return {};
  }
  return *t;
}

// The single transfer of a Manager, waiting for it to be final.
inline Transfer finalOnly(const Manager& m, std::chrono::milliseconds timeout = kPatience) {
  std::optional<Transfer> t;
  eventually(
      [&] {
        auto list = m.Transfers();
        if (list.size() != 1 || list[0].State < StateDone) return false;
        t = list[0];
        return true;
      },
      timeout);
  if (!t) {
    ADD_FAILURE() << "no final transfer (" << m.Transfers().size() << " transfers)";
    return {};
  }
  return *t;
}

// Every regular file below `dir`, by relative path, with its content; folders as "name/".
inline std::map<std::string, std::string> treeOf(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Files may come and go meanwhile: nothing here may throw.
    std::string rel = it->path().lexically_relative(dir).string();
    std::error_code dec;
    if (it->is_directory(dec)) out[rel + "/"] = "";
    else out[rel] = test::ReadFile(it->path().string());
  }
  return out;
}

inline std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Files whose name ends in ".part" anywhere below `dir`.
inline std::vector<std::string> partFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& [rel, _] : treeOf(dir)) {
    if (rel.size() > 5 && rel.substr(rel.size() - 5) == ".part") out.push_back(rel);
  }
  return out;
}

}  // namespace qm::files::testing
