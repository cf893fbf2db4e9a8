#pragma once

// Checks that run on the other cores while the caller goes on producing more of them.
//
// The caller hands over each check with add(); up to three helper threads (one fewer than
// the cores) take them from a short queue, and when the queue is full the caller runs the
// check itself, so every core stays busy and few checks wait, each holding what it holds
// (descriptors, say). Without a thread (none could be made) the caller runs every check. The
// first failure is kept and thrown again by the next add() or by finish(); checks still
// queued after a failure are dropped.

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace mirelo {

template <class Check>
class ParallelChecks {
 public:
  explicit ParallelChecks(std::function<void(Check&)> run) : run_(std::move(run)) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned helpers = std::min(cores - 1, kMaxHelpers);
    for (unsigned i = 0; i < helpers; ++i) {
      try {
        helpers_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  // Waits for the helpers; a failure not yet thrown is dropped.
  ~ParallelChecks() { stop(); }
  ParallelChecks(const ParallelChecks&) = delete;
  ParallelChecks& operator=(const ParallelChecks&) = delete;

  void add(Check check) {
    {
      std::lock_guard lock(mutex_);
      if (error_) std::rethrow_exception(error_);
      if (!helpers_.empty() && queue_.size() < kQueueLimit) {
        queue_.push_back(std::move(check));
        wake_.notify_one();
        return;
      }
    }
    run_(check);
  }

  // Runs what is queued, joins the helpers and throws the first failure.
  void finish() {
    stop();
    if (error_) std::rethrow_exception(error_);
  }

 private:
  static constexpr unsigned kMaxHelpers = 3;
  static constexpr size_t kQueueLimit = 16;

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Check check = std::move(queue_.front());
      queue_.pop_front();
      if (error_) continue;
      lock.unlock();
      std::exception_ptr failure;
      try {
        run_(check);
      } catch (...) {
        failure = std::current_exception();
      }
      // Whatever the check holds is let go before the lock is taken again.
      { [[maybe_unused]] const Check done = std::move(check); }
      lock.lock();
      if (failure && !error_) error_ = failure;
    }
  }

  // Drains the queue and joins the helpers; runs once.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& helper : helpers_) {
      if (helper.joinable()) helper.join();
    }
    helpers_.clear();
  }

  std::function<void(Check&)> run_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Check> queue_;
  std::exception_ptr error_;
  bool stopping_ = false;
  std::vector<std::thread> helpers_;
};

}  // namespace mirelo
