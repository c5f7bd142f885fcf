#include "platform/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "base/format.h"
#include "base/thread.h"

namespace qm::platform {

const Error ErrHTTPNoAnswer = Error::New("no answer");
const Error ErrHTTPInterrupted = Error::New("the answer broke off");

namespace {

bool curlReady() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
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
struct URLFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// What the callbacks share with the transfer loop.
struct Transfer {
  CURL* easy = nullptr;
  const HTTPReceiver* receiver = nullptr;
  bool begun = false;    // a final status and its headers are in
  bool stopped = false;  // the receiver wanted no more
  long status = 0;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  bool blank = (len == 2 && data[0] == '\r' && data[1] == '\n') || (len == 1 && data[0] == '\n');
  if (!blank || t->begun) return len;
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return len;  // an interim answer; the real one follows
  t->begun = true;
  t->status = status;
  if (t->receiver->begin && !t->receiver->begin(status)) {
    t->stopped = true;
    return 0;
  }
  return len;
}

size_t onData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->stopped) return 0;
  if (t->receiver->data && !t->receiver->data({data, len})) {
    t->stopped = true;
    return 0;
  }
  return len;
}

// Nil when `url` is an http or https address curl can use.
Error checkURL(const std::string& url) {
  std::unique_ptr<CURLU, URLFree> u(curl_url());
  if (!u) return Error::New("cannot make an HTTP request");
  if (CURLUcode c = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); c != CURLUE_OK) {
    return Error::New(Format("cannot make a request for %q: %s", url, curl_url_strerror(c)));
  }
  char* scheme = nullptr;
  std::string s;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
    s = scheme;
    curl_free(scheme);
  }
  if (s != "http" && s != "https") {
    return Error::New(Format("cannot make a request for %q: only http and https are used", url));
  }
  return {};
}

}  // namespace

Result<HTTPOutcome> HTTPExchange(const Context& ctx, const HTTPRequest& req, const HTTPReceiver& receiver) {
  if (Error e = ctx.Err()) return e;
  if (!curlReady()) return Error::New("the HTTP library cannot be set up");
  if (Error e = checkURL(req.url)) return e;
  // A line break in a header would end it and start others of whoever chose the value. The
  // value is not repeated in the error: it may be a secret.
  for (const auto& h : req.headers) {
    if (std::any_of(h.begin(), h.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; })) {
      return Error::New(Format("cannot make a request with the header %q: it holds control characters",
                               h.substr(0, h.find(':'))));
    }
  }
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
  if (!easy || !multi) return Error::New("cannot make an HTTP request");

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

  Transfer t;
  t.easy = easy.get();
  t.receiver = &receiver;
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(receiver.pieceBytes));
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
  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) return Error::New("cannot make an HTTP request");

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

  bool whole = complete && (result == CURLE_OK || (result == CURLE_WRITE_ERROR && t.stopped));
  if (!t.begun) {
    if (Error err = ctx.Err()) return err;
    return ErrHTTPNoAnswer;
  }
  HTTPOutcome out;
  out.status = t.status;
  if (!whole) {
    out.bodyErr = ctx.Err();
    if (!out.bodyErr) out.bodyErr = ErrHTTPInterrupted;
  }
  return out;
}

}  // namespace qm::platform
