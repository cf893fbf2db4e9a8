#include "platform/signal_watch.h"

#include <pthread.h>
#include <signal.h>

#include <system_error>
#include <thread>
#include <utility>

namespace mirelo {

bool watchSignals(std::initializer_list<int> signals, std::function<void()> onSignal) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The watcher lives until the process ends; it holds nothing that needs tearing down.
  try {
    std::thread([set, onSignal = std::move(onSignal)] {
      for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) == 0) onSignal();
      }
    }).detach();
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return false;
  }
  return true;
}

}  // namespace mirelo
