#pragma once

// An unbounded channel with any number of senders and one receiver. The
// receiver learns that the channel is closed when every sender is gone; a
// sender learns that nobody listens when the receiver is gone.
//
// A reply channel (`reply_to`) has a function in place of the receiver: it is
// called exactly once, with the first value sent, or with nothing when the
// last sender goes without sending one.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tallowmarch::sync {

enum class RecvError { Timeout, Closed };

namespace detail {
template <typename T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  size_t senders = 0;
  bool receiver_alive = true;
  // A reply channel's receiver: taken out when it runs, so it runs once.
  std::function<void(std::optional<T>)> reply;
};
}  // namespace detail

template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { attach(); }
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { detach(); }

  // False when the receiver is gone; the value is dropped then.
  bool send(T value) const {
    if (!s_) return false;
    std::function<void(std::optional<T>)> reply;
    {
      std::lock_guard lock(s_->mutex);
      if (!s_->receiver_alive) return false;
      if (s_->reply) {
        reply = std::exchange(s_->reply, nullptr);
        s_->receiver_alive = false;
      } else {
        s_->queue.push_back(std::move(value));
      }
    }
    if (reply) {
      reply(std::move(value));
    } else {
      s_->ready.notify_one();
    }
    return true;
  }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    ++s_->senders;
  }
  void detach() {
    if (!s_) return;
    std::function<void(std::optional<T>)> reply;
    {
      std::lock_guard lock(s_->mutex);
      if (--s_->senders == 0 && s_->reply) reply = std::exchange(s_->reply, nullptr);
    }
    s_->ready.notify_all();
    s_.reset();
    if (reply) reply(std::nullopt);
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Waits until a value arrives, every sender is gone, or `deadline` passes.
  // Values already queued are delivered even after the senders are gone.
  template <typename Clock, typename Duration>
  std::expected<T, RecvError> recv_until(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(s_->mutex);
    s_->ready.wait_until(lock, deadline, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return take(lock);
  }

  std::expected<T, RecvError> recv() {
    std::unique_lock lock(s_->mutex);
    s_->ready.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return take(lock);
  }

  std::expected<T, RecvError> try_recv() {
    std::unique_lock lock(s_->mutex);
    return take(lock);
  }

 private:
  std::expected<T, RecvError> take(std::unique_lock<std::mutex>&) {
    if (!s_->queue.empty()) {
      T value = std::move(s_->queue.front());
      s_->queue.pop_front();
      return value;
    }
    return std::unexpected(s_->senders == 0 ? RecvError::Closed : RecvError::Timeout);
  }
  void close() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    s_->receiver_alive = false;
    s_->queue.clear();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

// A sender whose first value goes to `reply`, on the sending thread; when
// every sender is gone without a value, `reply` gets nothing, on the thread
// that dropped the last one. Later values are refused.
template <typename T>
Sender<T> reply_to(std::function<void(std::optional<T>)> reply) {
  auto state = std::make_shared<detail::ChannelState<T>>();
  state->reply = std::move(reply);
  return Sender<T>(state);
}

}  // namespace tallowmarch::sync
