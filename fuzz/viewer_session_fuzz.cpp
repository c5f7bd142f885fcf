// The viewer's side of a session fed by a hostile host: the input is the list of messages the
// host sends (host information, frames of tiles, pongs, clipboard text, file messages), played
// into a real Session over an in-memory channel. The session must survive all of it, end when
// the channel ends, acknowledge only frames that were ended, and hold a picture of a size that
// some FrameBegin announced.
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <utility>

#include "fuzz/support.h"
#include "proto/messages.h"
#include "rtc/conn.h"
#include "rtc/errors.h"
#include "rtc/message_channel.h"
#include "viewer/session.h"

using namespace qm;

namespace {

// Hands out the pieces of the given messages, then reads as closed; keeps what is written.
class ScriptedChannel final : public rtc::MessageChannel {
 public:
  explicit ScriptedChannel(const std::vector<Bytes>& msgs) {
    for (const Bytes& m : msgs) {
      size_t off = 0;
      do {
        size_t n = std::min(m.size() - off, rtc::kPieceSize);
        Bytes piece;
        piece.push_back(off + n == m.size() ? 0 : 1);
        piece.insert(piece.end(), m.begin() + off, m.begin() + off + n);
        pieces_.push_back(std::move(piece));
        off += n;
      } while (off < m.size());
    }
  }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_ || pieces_.empty()) return rtc::ErrConnClosed;
    Bytes p = std::move(pieces_.front());
    pieces_.pop_front();
    QM_FUZZ_CHECK(p.size() <= buf.size());
    std::memcpy(buf.data(), p.data(), p.size());
    return p.size();
  }
  Error Write(std::span<const uint8_t> msg) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return rtc::ErrConnClosed;
    written_.emplace_back(msg.begin(), msg.end());
    return {};
  }
  size_t Buffered() const override { return 0; }
  void Close() override {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
  }

  std::vector<Bytes> Written() {
    std::lock_guard<std::mutex> lk(mu_);
    return written_;
  }

 private:
  std::mutex mu_;
  std::deque<Bytes> pieces_;
  std::vector<Bytes> written_;
  bool closed_ = false;
};

}  // namespace

// Received files land under a root of our own, never in a real Downloads folder.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::OwnRoot("qm-fuzz-viewer");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<Bytes> msgs = fuzz::SplitMessages({data, size});
  std::set<uint32_t> ended;
  std::set<std::pair<int, int>> sizes;
  for (const Bytes& m : msgs) {
    uint32_t seq;
    uint16_t w, h;
    if (!m.empty() && m[0] == proto::type::FrameEnd && proto::ParseSeq(m, &seq)) ended.insert(seq);
    if (proto::ParseFrameBegin(m, &seq, &w, &h)) sizes.insert({w, h});
  }

  auto channel = std::make_shared<ScriptedChannel>(msgs);
  auto conn = std::make_shared<rtc::Conn>(channel);
  auto session = viewer::Session::New(conn, "0123456789ABCDEFGHJK");
  session->Done().Wait();  // a session that never ends is a hang the fuzzer reports
  viewer::Picture pic;
  uint64_t gen = session->Snapshot(&pic, 0);
  session.reset();

  if (gen != 0) {
    QM_FUZZ_CHECK(sizes.count({pic.W, pic.H}) == 1);
    QM_FUZZ_CHECK(pic.Pix.size() == size_t(pic.W) * pic.H * 4);
  }
  for (const Bytes& piece : channel->Written()) {
    QM_FUZZ_CHECK(!piece.empty());
    if (piece.size() == 6 && piece[0] == 0 && piece[1] == proto::type::Ack) {
      QM_FUZZ_CHECK(ended.count(GetU32(&piece[2])) == 1);
    }
  }
  return 0;
}
