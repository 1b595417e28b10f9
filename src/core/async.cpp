/*
 * Runs coroutine tasks on one shared io_context and hands exceptions that escape them to a
 * replaceable handler. spawn gives the task to asio together with on_task_done, which turns an
 * escaped exception into text for report_panic. AsyncMutex stores its waiters as completions, so a
 * task that finds it taken suspends while its thread goes on with other work.
 */
#include "core/async.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace kestrimon::async {
namespace {

std::mutex g_panic_mutex;
PanicHandler g_panic_handler;

void on_task_done(std::exception_ptr e) {
  if (!e) return;
  std::string what = "unknown exception";
  try {
    // An exception_ptr reveals its type only when rethrown; anything not derived from
    // std::exception keeps the default text.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  report_panic(what);
}

}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime& Runtime::instance() {
  // Never destroyed: detached tasks may still hold handlers when the process ends.
  static Runtime* rt = [] {
    unsigned hw = std::thread::hardware_concurrency();
    // hardware_concurrency gives 0 when the count is unknown, which becomes 2 workers; 6 stays 6
    // and 64 becomes 8.
    auto* r = new Runtime(hw < 2 ? 2 : (hw > 8 ? 8 : hw), 8);
    std::atexit([] { Runtime::instance().shutdown(); });
    return r;
  }();
  return *rt;
}

void Runtime::shutdown() {
  std::call_once(stopped_, [this] {
    work_.reset();
    io_.stop();
    // A worker thread that calls shutdown cannot join itself, so it is detached instead.
    for (auto& t : threads_)
      if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
      else if (t.joinable()) t.detach();
    blocking_.stop();
    blocking_.join();
  });
}

void set_panic_handler(PanicHandler handler) {
  std::lock_guard lock(g_panic_mutex);
  g_panic_handler = std::move(handler);
}

PanicHandler exchange_panic_handler(PanicHandler handler) {
  std::lock_guard lock(g_panic_mutex);
  std::swap(g_panic_handler, handler);
  return handler;
}

void report_panic(const std::string& what) {
  PanicHandler h;
  {
    std::lock_guard lock(g_panic_mutex);
    // Copied so that the handler runs without the lock; it can then replace the handler itself
    // without deadlock.
    h = g_panic_handler;
  }
  if (h) {
    h(what);
  } else {
    std::fprintf(stderr, "task panicked: %s\n", what.c_str());
  }
}

void spawn(Task<void> task) { spawn_on(executor(), std::move(task)); }

void spawn_on(Executor ex, Task<void> task) { asio::co_spawn(std::move(ex), std::move(task), on_task_done); }

Task<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // as_tuple delivers a cancelled wait as an error code, which is ignored here, instead of
  // throwing it.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  auto initiation = [this](auto raw_handler) {
        auto handler = detail::make_resumer<>(std::move(raw_handler));
        std::unique_lock lock(m_);
        if (!locked_) {
          locked_ = true;
          lock.unlock();
          handler();
        } else {
          waiters_.emplace_back(std::move(handler));
        }
      };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiation), asio::use_awaitable);
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(m_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  std::unique_lock lock(m_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // locked_ stays true during the handover, so try_lock or a new lock() cannot slip in before the
  // woken waiter.
  auto h = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  h();  // ownership passes to the next waiter
}

}  // namespace kestrimon::async
