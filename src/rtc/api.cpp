#include "rtc/api.h"

#include <gio/gio.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <iterator>
#include <new>
#include <utility>

#include "rtc/sctp_association.h"

namespace qm::rtc {

Api::Api() {
  // Peer connections may still be closing on other threads while the process exits; OpenSSL
  // must not free its tables under them.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
  SctpAssociation::InitStack();
  // GLib starts its worker thread when the task type is first needed (by the ICE agent's
  // close) and ends the process when that thread cannot start: start it now, with the first
  // peer, rather than at some later close on a system short of threads.
  g_type_ensure(G_TYPE_TASK);
}

Api& Api::Get() {
  static Api* api = [] {
    Api* a = new Api();  // lives for the whole process, like the stack under it
    // Closings under way finish before the process's own clean-up runs.
    std::atexit([] { Api::Get().WaitIdle(); });
    return a;
  }();
  return *api;
}

std::vector<std::function<void()>> Api::takeKept() {
  std::lock_guard<std::mutex> lk(m_);
  return std::exchange(kept_, {});
}

bool Api::Go(const std::function<void()>& fn) {
  std::vector<std::function<void()>> kept = takeKept();
  bool started = false;
  try {
    started = tasks_.Go([kept, fn] {
      for (const auto& k : kept) k();
      fn();
    });
  } catch (const std::bad_alloc&) {  // the closure's copy of what it runs
  }
  if (started) return true;
  if (!kept.empty()) {
    std::lock_guard<std::mutex> lk(m_);
    kept_.insert(kept_.end(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  }
  return false;
}

void Api::Keep(std::function<void()> fn) {
  std::lock_guard<std::mutex> lk(m_);
  kept_.push_back(std::move(fn));
}

void Api::WaitIdle() {
  tasks_.Wait();
  for (const auto& k : takeKept()) k();
}

}  // namespace qm::rtc
