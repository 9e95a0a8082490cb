// TaskCounter counts the relay's detached tasks so that Stop can wait for a
// run to end completely, and startTask starts one such task.
//
// The rule every task follows: the starter adds one before the task starts,
// and the task subtracts its one as its very last action, after everything it
// owns has been released. startTask enforces the second half: it destroys the
// task's function object (and so every capture) before it counts off.
//
// Threads: every member may be called from any thread.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "util/error.h"

namespace vellicord::relay {

class TaskCounter {
 public:
  TaskCounter() = default;
  TaskCounter(const TaskCounter&) = delete;
  TaskCounter& operator=(const TaskCounter&) = delete;

  void add(int64_t n) {
    std::scoped_lock lock(mu_);
    count_ += n;
  }

  void done() {
    std::scoped_lock lock(mu_);
    // Notified under the lock: the waiter may destroy this counter as soon as
    // it sees zero, so nothing here may touch it after the unlock.
    if (--count_ == 0) zero_.notify_all();
  }

  // Returns once the count is zero.
  void wait() {
    std::unique_lock lock(mu_);
    zero_.wait(lock, [this] { return count_ == 0; });
  }

  // The count right now; for tests and diagnostics, stale as soon as read.
  int64_t count() {
    std::scoped_lock lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;  // guards count_
  std::condition_variable zero_;
  int64_t count_ = 0;
};

// Starts `body` on a new detached thread, already counted in `counter` by the
// caller; when body returns, the thread destroys it and then calls
// counter.done(). A `stackBytes` of 0 keeps the system's default stack size.
// When no thread can be started the error is returned, body never runs and
// the counter is left to the caller.
inline Result<void> startTask(TaskCounter& counter, std::function<void()> body, size_t stackBytes = 0) {
  struct Start {
    TaskCounter* counter;
    std::function<void()> body;
  };
  auto start = std::make_unique<Start>(Start{&counter, std::move(body)});

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stackBytes != 0) pthread_attr_setstacksize(&attr, stackBytes);
  pthread_t thread;
  int err = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        TaskCounter* owner;
        {
          std::unique_ptr<Start> own(static_cast<Start*>(arg));
          owner = own->counter;
          own->body();
        }
        owner->done();
        return nullptr;
      },
      start.get());
  pthread_attr_destroy(&attr);
  if (err != 0) return fail(Error::fromErrno("start thread", err));
  start.release();  // now owned by the thread
  return {};
}

}  // namespace vellicord::relay
