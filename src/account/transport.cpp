#include "account/transport.h"

#include <curl/curl.h>

#include <memory>
#include <thread>

#include "account/client.h"
#include "base/thread.h"

namespace qm::account {

namespace {

bool curlReady() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

struct Sink {
  std::string body;
  bool cut = false;
};

size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  size_t room = kMaxAnswer - s->body.size();
  if (len > room) {
    // Keep what fits and stop the transfer: the rest is never read.
    s->body.append(data, room);
    s->cut = true;
    return 0;
  }
  s->body.append(data, len);
  return len;
}

struct EasyFree {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<HTTPAnswer> exchange(const Context& ctx, const HTTPRequest& req) {
  if (qm::Error e = ctx.Err()) return e;
  if (!curlReady()) return qm::Error::New("account: the HTTP library cannot be set up");
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
  if (!easy || !multi) return qm::Error::New("account: cannot make an HTTP request");

  std::unique_ptr<curl_slist, ListFree> headers;
  auto addHeader = [&](const std::string& h) {
    curl_slist* l = curl_slist_append(headers.get(), h.c_str());
    if (l) {
      (void)headers.release();
      headers.reset(l);
    }
  };
  for (const auto& h : req.headers) addHeader(h);
  addHeader("Expect:");  // no 100-continue round trip before a body
  if (!req.body) addHeader("Content-Type:");  // curl would add a form type to a POST without a body

  Sink sink;
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!req.trustStore.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, req.trustStore.c_str());
  if (req.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else if (req.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
  } else if (req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  }
  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) return qm::Error::New("account: cannot make an HTTP request");

  // The caller's cancellation wakes the transfer loop at once instead of at its next poll;
  // without a thread for that, the poll notices it within a second.
  Signal finished;
  auto waker = StartThread([&] {
    WaitAny({&ctx.Done(), &finished});
    if (ctx.IsDone()) curl_multi_wakeup(multi.get());
  });
  CURLcode result = CURLE_OK;
  bool complete = false;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi.get(), &queued)) {
      if (m->msg == CURLMSG_DONE) {
        result = m->data.result;
        complete = true;
      }
    }
    if (complete || running == 0 || ctx.IsDone()) break;
    curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
  }
  finished.Close();
  if (waker.ok()) waker->join();
  curl_multi_remove_handle(multi.get(), e);

  bool ok = complete && (result == CURLE_OK || (result == CURLE_WRITE_ERROR && sink.cut));
  if (!ok) {
    if (qm::Error err = ctx.Err()) return err;
    return ErrNotAnswering;
  }
  HTTPAnswer a;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &a.status);
  a.body = std::move(sink.body);
  return a;
}

}  // namespace qm::account
