#include "account/transport.h"

#include "account/answers.h"
#include "platform/http.h"

namespace qm::account {

Result<HTTPAnswer> exchange(const Context& ctx, const HTTPRequest& req) {
  platform::HTTPRequest r;
  r.method = req.method;
  r.url = req.url;
  r.headers = req.headers;
  r.body = req.body;
  r.timeout = req.timeout;
  r.trustStore = req.trustStore;

  HTTPAnswer a;
  platform::HTTPReceiver take;
  take.data = [&a](std::span<const char> piece) {
    // Keep what fits and stop the transfer: the rest is never read.
    size_t room = kMaxAnswer - a.body.size();
    a.body.append(piece.data(), std::min(room, piece.size()));
    return piece.size() <= room;
  };
  auto out = platform::HTTPExchange(ctx, r, take);
  if (!out.ok() || out->bodyErr) {
    if (qm::Error err = ctx.Err()) return err;
    return ErrNotAnswering;
  }
  a.status = out->status;
  return a;
}

}  // namespace qm::account
