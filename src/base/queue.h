// Queue<T>: a bounded queue that tasks hand work through. Putting never blocks unless asked
// to (TryPut drops when full); getting waits with a context. Closing wakes every waiter.
#pragma once

#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/wait.h"

namespace qm {

template <class T>
class Queue final : public Waitable {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity) {}

  // Adds without waiting; false when the queue is full or closed.
  bool TryPut(T v) {
    {
      std::lock_guard<std::mutex> lk(m_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
    }
    notEmpty_.FireAll();
    return true;
  }

  // Adds, waiting for room; false when the context ends or the queue is closed first.
  bool Put(T v, const Context& ctx) {
    for (;;) {
      {
        std::lock_guard<std::mutex> lk(m_);
        if (closed_) return false;
        if (items_.size() < capacity_) {
          items_.push_back(std::move(v));
          break;
        }
      }
      if (WaitAny(ctx, {&room_}) < 0) return false;
    }
    notEmpty_.FireAll();
    return true;
  }

  std::optional<T> TryGet() {
    std::optional<T> v;
    {
      std::lock_guard<std::mutex> lk(m_);
      if (items_.empty()) return std::nullopt;
      v.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    roomList_.FireAll();
    return v;
  }

  // Waits for an item; nothing when the context ends, or when the queue is closed and empty.
  std::optional<T> Get(const Context& ctx) {
    for (;;) {
      if (auto v = TryGet()) return v;
      if (Closed()) return std::nullopt;
      if (WaitAny(ctx, {this}) < 0) return TryGet();
    }
  }

  // Waits for an item until the deadline.
  std::optional<T> GetUntil(TimePoint deadline) {
    for (;;) {
      if (auto v = TryGet()) return v;
      if (Closed()) return std::nullopt;
      if (WaitAny({this}, deadline) < 0) return TryGet();
    }
  }

  void Close() {
    {
      std::lock_guard<std::mutex> lk(m_);
      closed_ = true;
    }
    notEmpty_.FireAll();
    roomList_.FireAll();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> lk(m_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> lk(m_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

  // Ready when an item waits or the queue is closed.
  bool Ready() const override {
    std::lock_guard<std::mutex> lk(m_);
    return !items_.empty() || closed_;
  }
  void Subscribe(const std::shared_ptr<detail::Waker>& w) const override { notEmpty_.Add(w); }
  void Unsubscribe(const std::shared_ptr<detail::Waker>& w) const override { notEmpty_.Remove(w); }

 private:
  // Ready when there is room, for Put's wait.
  class Room final : public Waitable {
   public:
    explicit Room(const Queue* q) : q_(q) {}
    bool Ready() const override {
      std::lock_guard<std::mutex> lk(q_->m_);
      return q_->items_.size() < q_->capacity_ || q_->closed_;
    }
    void Subscribe(const std::shared_ptr<detail::Waker>& w) const override { q_->roomList_.Add(w); }
    void Unsubscribe(const std::shared_ptr<detail::Waker>& w) const override { q_->roomList_.Remove(w); }

   private:
    const Queue* q_;
  };

  const size_t capacity_;
  mutable std::mutex m_;
  std::deque<T> items_;
  bool closed_ = false;
  mutable detail::WakerList notEmpty_;
  mutable detail::WakerList roomList_;
  Room room_{this};
};

}  // namespace qm
