#include "rtc/pipe.h"

#include <condition_variable>
#include <cstring>
#include <deque>

#include "rtc/errors.h"

namespace qm::rtc {
namespace {

struct Link {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Bytes> inbox[2];  // what end i has to read
  size_t queued[2] = {0, 0};
  bool closed = false;
  std::weak_ptr<Conn> conns[2];
};

class PipeEnd final : public MessageChannel {
 public:
  PipeEnd(std::shared_ptr<Link> link, int side) : link_(std::move(link)), side_(side) {}

  Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock<std::mutex> lk(link_->m);
    auto& in = link_->inbox[side_];
    link_->cv.wait(lk, [&] { return link_->closed || !in.empty(); });
    if (link_->closed) return ErrConnClosed;
    Bytes msg = std::move(in.front());
    in.pop_front();
    link_->queued[side_] -= msg.size();
    if (msg.size() > buf.size()) return Error::New("rtc: channel message too large");
    if (!msg.empty()) std::memcpy(buf.data(), msg.data(), msg.size());
    return msg.size();
  }

  Error Write(std::span<const uint8_t> msg) override {
    std::lock_guard<std::mutex> lk(link_->m);
    if (link_->closed) return ErrConnClosed;
    link_->inbox[1 - side_].emplace_back(msg.begin(), msg.end());
    link_->queued[1 - side_] += msg.size();
    link_->cv.notify_all();
    return {};
  }

  size_t Buffered() const override {
    std::lock_guard<std::mutex> lk(link_->m);
    return link_->queued[1 - side_];
  }

  void Close() override {
    std::shared_ptr<Conn> other;
    {
      std::lock_guard<std::mutex> lk(link_->m);
      if (link_->closed) return;
      link_->closed = true;
      for (auto& q : link_->inbox) q.clear();
      link_->queued[0] = link_->queued[1] = 0;
      other = link_->conns[1 - side_].lock();
    }
    link_->cv.notify_all();
    if (other) other->Close();
  }

 private:
  std::shared_ptr<Link> link_;
  int side_;
};

}  // namespace

std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> Pipe() {
  auto link = std::make_shared<Link>();
  auto a = std::make_shared<Conn>(std::make_shared<PipeEnd>(link, 0));
  auto b = std::make_shared<Conn>(std::make_shared<PipeEnd>(link, 1));
  link->conns[0] = a;
  link->conns[1] = b;
  return {a, b};
}

}  // namespace qm::rtc
