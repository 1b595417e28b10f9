#pragma once
// The asynchronous runtime and its small building blocks.
//
// One process-wide runtime: an io_context served by a pool of worker threads for tasks, and a
// separate thread pool for blocking work. Queues, one-shot slots and the async mutex below are
// our own: a value handed to them is never lost to a timer or a cancelled wait.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrimon::async {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class Runtime {
 public:
  // The process-wide runtime, started on first use.
  static Runtime& instance();

  asio::io_context& io() { return io_; }
  Executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking() { return blocking_; }

  // Stops both pools and joins their threads. Idempotent.
  void shutdown();

 private:
  Runtime(unsigned workers, unsigned blocking_threads);
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  std::once_flag stopped_;
};

inline Executor executor() { return Runtime::instance().executor(); }

// What happens when a task lets an exception escape (our "panic"). The handler runs on the
// thread of the task; the task ends, the runtime goes on.
using PanicHandler = std::function<void(const std::string& what)>;
void set_panic_handler(PanicHandler handler);
// Installs `handler` and returns the one it replaces (to chain to it).
PanicHandler exchange_panic_handler(PanicHandler handler);
void report_panic(const std::string& what);

// Starts a detached task on the runtime; an escaped exception goes to the panic handler.
void spawn(Task<void> task);
void spawn_on(Executor ex, Task<void> task);

// Runs a task on the runtime and waits for its result from a thread outside the runtime.
template <class T>
T block_on(Task<T> task) {
  return asio::co_spawn(executor(), std::move(task), asio::use_future).get();
}

// Runs `f` on the blocking pool; the awaiting task resumes on its own executor.
template <class F>
auto run_blocking(F f) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // Lambdas are bound to names before co_await: g++ 12 destroys a closure temporary inside a
  // co_await expression twice.
  auto body = [f = std::move(f)]() mutable -> Task<R> { co_return f(); };
  co_return co_await asio::co_spawn(Runtime::instance().blocking(), std::move(body), asio::use_awaitable);
}

Task<void> sleep_for(Clock::duration d);

namespace detail {
// A completion stored for later: calling it posts the handler, with its arguments, to the
// handler's own executor, so a waiter never resumes inside the code that completes it.
template <class... Args>
using Resumer = std::move_only_function<void(Args...)>;

template <class... Args, class Handler>
Resumer<Args...> make_resumer(Handler&& handler) {
  auto ex = asio::get_associated_executor(handler, executor());
  return [h = std::forward<Handler>(handler), ex](Args... args) mutable {
    asio::post(ex, [h = std::move(h), ... a = std::move(args)]() mutable { std::move(h)(std::move(a)...); });
  };
}
}  // namespace detail

// Multi-producer, single-consumer queue without a bound. `push` never waits.
template <class T>
class UnboundedQueue : public std::enable_shared_from_this<UnboundedQueue<T>> {
 public:
  using Handler = detail::Resumer<std::optional<T>>;

  // False when the queue is closed; the value is then dropped.
  bool push(T value) {
    std::unique_lock lock(m_);
    if (closed_) return false;
    if (waiter_) {
      Handler h = std::move(*waiter_);
      waiter_.reset();
      cancel_timer_locked();
      lock.unlock();
      h(std::optional<T>(std::move(value)));
      return true;
    }
    items_.push_back(std::move(value));
    return true;
  }

  // After close, pushes fail; the consumer still takes what was queued, then receives nothing.
  void close() {
    std::unique_lock lock(m_);
    if (closed_) return;
    closed_ = true;
    if (waiter_ && items_.empty()) {
      Handler h = std::move(*waiter_);
      waiter_.reset();
      cancel_timer_locked();
      lock.unlock();
      h(std::optional<T>());
    }
  }

  // Closes and drops whatever is still queued.
  void close_and_clear() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(m_);
      dropped.swap(items_);
    }
    close();
  }

  bool is_closed() const {
    std::lock_guard lock(m_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lock(m_);
    return items_.size();
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(m_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // The next value, or nothing once the queue is closed and empty.
  Task<std::optional<T>> pop() { co_return co_await pop_until(std::nullopt); }

  // As pop, but gives nothing when `timeout` passes first. A value pushed later stays queued.
  Task<std::optional<T>> pop_for(Clock::duration timeout) { co_return co_await pop_until(Clock::now() + timeout); }

  Task<std::optional<T>> pop_until(std::optional<Clock::time_point> deadline) {
    auto ex = co_await asio::this_coro::executor;
    auto initiation = [this, deadline, ex](auto raw_handler) mutable {
          Handler handler = detail::make_resumer<std::optional<T>>(std::move(raw_handler));
          std::unique_lock lock(m_);
          if (!items_.empty()) {
            std::optional<T> v(std::move(items_.front()));
            items_.pop_front();
            lock.unlock();
            handler(std::move(v));
            return;
          }
          if (closed_ || (deadline && *deadline <= Clock::now())) {
            lock.unlock();
            handler(std::optional<T>());
            return;
          }
          waiter_.emplace(std::move(handler));
          if (deadline) {
            timer_ = std::make_shared<asio::steady_timer>(ex, *deadline);
            // Queues with deadlines live in shared pointers (make_queue).
            std::weak_ptr<UnboundedQueue> weak = this->weak_from_this();
            auto timer = timer_;
            timer_->async_wait([weak, timer](const boost::system::error_code& ec) {
              auto self = weak.lock();
              if (ec || !self) return;
              self->on_deadline(timer);
            });
          }
        };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<T>)>(
        std::move(initiation), asio::use_awaitable);
  }

 private:
  void on_deadline(const std::shared_ptr<asio::steady_timer>& timer) {
    std::unique_lock lock(m_);
    if (!waiter_ || timer_ != timer) return;
    Handler h = std::move(*waiter_);
    waiter_.reset();
    timer_.reset();
    lock.unlock();
    h(std::optional<T>());
  }
  void cancel_timer_locked() {
    if (timer_) {
      timer_->cancel();
      timer_.reset();
    }
  }
  mutable std::mutex m_;
  std::deque<T> items_;
  bool closed_ = false;
  std::optional<Handler> waiter_;
  std::shared_ptr<asio::steady_timer> timer_;
};

template <class T>
using QueuePtr = std::shared_ptr<UnboundedQueue<T>>;
template <class T>
QueuePtr<T> make_queue() {
  return std::make_shared<UnboundedQueue<T>>();
}

// One value from one sender to one receiver. Dropping the sender without a value tells the
// receiver "closed"; a value sent after the receiver has gone is dropped.
enum class WaitStatus { Value, Closed, Timeout };

template <class T>
struct WaitOutcome {
  WaitStatus status;
  std::optional<T> value;
};

template <class T>
class OneShot {
  struct State {
    std::mutex m;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    bool delivered = false;
    std::optional<detail::Resumer<WaitOutcome<T>>> waiter;
    std::shared_ptr<asio::steady_timer> timer;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~Sender() { release(); }

    // False when the receiver has gone or a value was already sent.
    bool send(T value) {
      if (!s_) return false;
      auto s = std::move(s_);
      std::unique_lock lock(s->m);
      if (s->receiver_gone || s->delivered) return false;
      s->delivered = true;
      s->sender_gone = true;
      if (s->waiter) {
        auto h = std::move(*s->waiter);
        s->waiter.reset();
        if (s->timer) s->timer->cancel();
        lock.unlock();
        h(WaitOutcome<T>{WaitStatus::Value, std::move(value)});
      } else {
        s->value = std::move(value);
      }
      return true;
    }

   private:
    void release() {
      if (!s_) return;
      auto s = std::move(s_);
      std::unique_lock lock(s->m);
      s->sender_gone = true;
      if (s->waiter && !s->delivered) {
        auto h = std::move(*s->waiter);
        s->waiter.reset();
        if (s->timer) s->timer->cancel();
        lock.unlock();
        h(WaitOutcome<T>{WaitStatus::Closed, std::nullopt});
      }
    }
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!s_) return;
      std::lock_guard lock(s_->m);
      s_->receiver_gone = true;
    }

    // Waits for the value; `timeout` empty means no deadline.
    Task<WaitOutcome<T>> wait(std::optional<Clock::duration> timeout = std::nullopt) {
      auto s = s_;
      auto ex = co_await asio::this_coro::executor;
      auto initiation = [s, timeout, ex](auto raw_handler) mutable {
            auto handler = detail::make_resumer<WaitOutcome<T>>(std::move(raw_handler));
            std::unique_lock lock(s->m);
            if (s->value) {
              WaitOutcome<T> out{WaitStatus::Value, std::move(s->value)};
              s->value.reset();
              lock.unlock();
              handler(std::move(out));
              return;
            }
            if (s->sender_gone) {
              lock.unlock();
              handler(WaitOutcome<T>{WaitStatus::Closed, std::nullopt});
              return;
            }
            s->waiter.emplace(std::move(handler));
            if (timeout) {
              s->timer = std::make_shared<asio::steady_timer>(ex, *timeout);
              s->timer->async_wait([s](const boost::system::error_code& ec) {
                if (ec) return;
                std::unique_lock lock(s->m);
                if (!s->waiter) return;
                auto h = std::move(*s->waiter);
                s->waiter.reset();
                s->receiver_gone = true;
                lock.unlock();
                h(WaitOutcome<T>{WaitStatus::Timeout, std::nullopt});
              });
            }
          };
      co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(WaitOutcome<T>)>(
          std::move(initiation), asio::use_awaitable);
    }

   private:
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

// A mutual-exclusion lock that tasks wait for without blocking a thread.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        reset();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { reset(); }
    void reset() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    explicit operator bool() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  Task<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  void unlock();
  std::mutex m_;
  bool locked_ = false;
  std::deque<detail::Resumer<>> waiters_;
};

// A one-way signal: once set it stays set, and every task waiting on it (now or later) resumes.
class Latch {
 public:
  void set() {
    std::vector<detail::Resumer<>> waiters;
    {
      std::lock_guard lock(m_);
      if (set_) return;
      set_ = true;
      waiters.swap(waiters_);
    }
    for (auto& w : waiters) w();
  }
  bool is_set() const {
    std::lock_guard lock(m_);
    return set_;
  }
  Task<void> wait() {
    auto initiation = [this](auto raw_handler) {
      auto handler = detail::make_resumer<>(std::move(raw_handler));
      std::unique_lock lock(m_);
      if (set_) {
        lock.unlock();
        handler();
        return;
      }
      waiters_.push_back(std::move(handler));
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiation), asio::use_awaitable);
  }

 private:
  mutable std::mutex m_;
  bool set_ = false;
  std::vector<detail::Resumer<>> waiters_;
};

}  // namespace kestrimon::async
