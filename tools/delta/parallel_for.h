#pragma once

// Work on the items of a list on several threads, for the producer's passes over files.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace mirelo::delta {

// Calls `work(i)` once for every i below `count`, on up to `threads` threads (this one
// included), each taking the next index as it finishes one. After the first failure no new
// index is started; once every thread has stopped, that failure is thrown. Fewer threads than
// asked (none could be made) do the same work.
inline void forEachInParallel(size_t count, unsigned threads, const std::function<void(size_t)>& work) {
  std::atomic<size_t> next{0};
  std::exception_ptr failure;
  std::mutex failureMutex;
  const auto run = [&] {
    for (size_t i; (i = next++) < count;) {
      try {
        work(i);
      } catch (...) {
        const std::lock_guard lock(failureMutex);
        if (!failure) failure = std::current_exception();
        next = count;
      }
    }
  };
  std::vector<std::thread> helpers;
  for (unsigned i = 1; i < std::max(1u, threads) && i < count; ++i) {
    try {
      helpers.emplace_back(run);
    } catch (const std::system_error&) {
      break;
    }
  }
  run();
  for (std::thread& helper : helpers) helper.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace mirelo::delta
