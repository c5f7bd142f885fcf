// For tests only: an Access with given folders, acting as the process's own user.
#pragma once

#include <atomic>
#include <mutex>

#include "base/signal.h"
#include "files/access.h"
#include "files/paths.h"

namespace qm::files::testing {

// Given folders, the process's own identity. `Gate` (until `Open`) holds every As, and `Fail`
// makes the folder lookups fail.
class FolderAccess final : public Access {
 public:
  FolderAccess(std::string downloads, std::string staging)
      : downloads_(std::move(downloads)), staging_(std::move(staging)) {}

  Error As(const std::function<Error()>& fn) const override {
    ++calls_;
    if (gated_) {
      ++held_;
      gate_.Wait();
      --held_;
    }
    return fn();
  }
  Result<std::string> Downloads() const override {
    if (Error e = failure()) return e;
    if (Error e = makeDirs(downloads_, 0755)) return e;
    return downloads_;
  }
  Result<std::string> Staging() const override {
    if (Error e = failure()) return e;
    return staging_;
  }

  void Gate() { gated_ = true; }
  void Open() { gate_.Close(); }
  // How many As calls the gate holds now, and how many have been made.
  int Held() const { return held_; }
  int Calls() const { return calls_; }
  void Fail(Error e) {
    std::lock_guard<std::mutex> lk(mu_);
    fail_ = std::move(e);
  }

 private:
  Error failure() const {
    std::lock_guard<std::mutex> lk(mu_);
    return fail_;
  }
  mutable std::mutex mu_;
  std::string downloads_, staging_;
  std::atomic<bool> gated_{false};
  mutable std::atomic<int> held_{0}, calls_{0};
  Signal gate_;
  Error fail_;
};

}  // namespace qm::files::testing
