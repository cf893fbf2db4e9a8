#include "platform/main_loop.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <utility>
#include <vector>

namespace mirelo {

struct MainLoop::Source::State {
  guint id = 0;
  int signal = 0;  // for a signal source: the signal, and no GLib source of its own
  bool oneShot = false;
  bool active = true;
  std::function<void()> callback;
};

namespace {

// The loop that run() is running, if any.
GMainLoop* g_running = nullptr;

gboolean dispatch(gpointer data) {
  // Keep the state alive across the callback: the callback may cancel its own source.
  auto state = static_cast<MainLoop::Source::State*>(data);
  if (!state->active) return G_SOURCE_REMOVE;
  if (state->oneShot) state->active = false;
  // A copy, so that cancelling the source from inside the callback does not destroy the
  // function that is running.
  std::function<void()> callback = state->callback;
  callback();
  return state->oneShot ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

gboolean dispatchFd(gint, GIOCondition, gpointer data) { return dispatch(data); }

// The GLib source holds one reference to the state, dropped when GLib destroys the source.
gpointer holdState(const std::shared_ptr<MainLoop::Source::State>& state) {
  return new std::shared_ptr<MainLoop::Source::State>(state);
}
void releaseState(gpointer data) { delete static_cast<std::shared_ptr<MainLoop::Source::State>*>(data); }

MainLoop::Source::State* stateOf(gpointer data) {
  return static_cast<std::shared_ptr<MainLoop::Source::State>*>(data)->get();
}

gboolean dispatchHeld(gpointer data) { return dispatch(stateOf(data)); }
gboolean dispatchFdHeld(gint fd, GIOCondition condition, gpointer data) {
  return dispatchFd(fd, condition, stateOf(data));
}

// Signals reach the loop through a pipe that their handler writes to. GLib's own signal
// sources are not used: they are served by a thread that GLib starts on first use, and GLib
// ends the process with a trap when it cannot start that thread (no threads left), which
// would turn a session that could still record its failure into a crash.
std::array<std::atomic<bool>, NSIG> g_pending{};
std::atomic<int> g_wakeWrite{-1};  // never closed: a handler may run up to the last instant
int g_wakeRead = -1;

struct CaughtSignal {
  std::vector<std::shared_ptr<MainLoop::Source::State>> sources;
  bool kept = false;
  // A delivery of a kept signal that found no source: the next source made for the signal
  // gets it, so a signal that comes before its source exists is not lost.
  bool undelivered = false;
};

// Touched on the main thread only.
std::map<int, CaughtSignal>& caughtSignals() {
  static auto* caught = new std::map<int, CaughtSignal>;
  return *caught;
}

void deliverSignal(int signal) {
  const int saved = errno;
  if (signal > 0 && signal < NSIG) g_pending[static_cast<size_t>(signal)].store(true);
  const char byte = 0;
  // A full pipe wakes the loop already.
  [[maybe_unused]] const ssize_t written = ::write(g_wakeWrite.load(), &byte, 1);
  errno = saved;
}

gboolean dispatchSignals(gint fd, GIOCondition, gpointer) {
  char buffer[64];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
  for (int signal = 1; signal < NSIG; ++signal) {
    if (!g_pending[static_cast<size_t>(signal)].exchange(false)) continue;
    const auto found = caughtSignals().find(signal);
    if (found == caughtSignals().end()) continue;
    if (found->second.sources.empty()) {
      found->second.undelivered = true;
      continue;
    }
    // A copy: a callback may cancel sources of this signal, its own included.
    const auto sources = found->second.sources;
    for (const auto& state : sources) dispatch(state.get());
  }
  return G_SOURCE_CONTINUE;
}

// Routes `signal` to the pipe. Without a pipe (no descriptors left) the signal is ignored:
// its callbacks cannot run, but it cannot end the process either, which is what a source
// promises about the default action.
void catchSignal(int signal) {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  action.sa_handler = SIG_IGN;
  if (g_wakeRead < 0) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
      g_wakeRead = ends[0];
      g_wakeWrite.store(ends[1]);
      g_unix_fd_add(g_wakeRead, G_IO_IN, dispatchSignals, nullptr);
    }
  }
  if (g_wakeRead >= 0) action.sa_handler = deliverSignal;
  ::sigaction(signal, &action, nullptr);
}

// The entry of `signal`, caught from the first call on.
CaughtSignal& caughtSignal(int signal) {
  const auto [entry, added] = caughtSignals().try_emplace(signal);
  if (added) catchSignal(signal);
  return entry->second;
}

void releaseSignal(const MainLoop::Source::State* state) noexcept {
  const auto found = caughtSignals().find(state->signal);
  if (found == caughtSignals().end()) return;
  auto& sources = found->second.sources;
  sources.erase(std::remove_if(sources.begin(), sources.end(), [&](const auto& held) { return held.get() == state; }),
                sources.end());
  if (sources.empty() && !found->second.kept) {
    caughtSignals().erase(found);
    ::signal(state->signal, SIG_DFL);
  }
}

}  // namespace

MainLoop::Source& MainLoop::Source::operator=(Source&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

void MainLoop::Source::cancel() noexcept {
  if (!state_) return;
  if (state_->signal != 0) {
    state_->active = false;
    releaseSignal(state_.get());
  } else if (state_->active) {
    state_->active = false;
    g_source_remove(state_->id);
  }
  state_.reset();
}

bool MainLoop::Source::active() const noexcept { return state_ && state_->active; }

MainLoop::Source MainLoop::onSignal(int signal, std::function<void()> callback) {
  auto state = std::make_shared<Source::State>();
  state->callback = std::move(callback);
  state->signal = signal;
  CaughtSignal& caught = caughtSignal(signal);
  caught.sources.push_back(state);
  if (caught.undelivered) {
    // Delivered again through the pipe, so that the callback runs from the loop as usual.
    caught.undelivered = false;
    deliverSignal(signal);
  }
  return Source(std::move(state));
}

MainLoop::Source MainLoop::onReadable(int fd, std::function<void()> callback) {
  auto state = std::make_shared<Source::State>();
  state->callback = std::move(callback);
  state->id = g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                 dispatchFdHeld, holdState(state), releaseState);
  return Source(std::move(state));
}

MainLoop::Source MainLoop::after(std::chrono::milliseconds delay, std::function<void()> callback) {
  auto state = std::make_shared<Source::State>();
  state->callback = std::move(callback);
  state->oneShot = true;
  const auto milliseconds = delay.count() < 0 ? 0 : static_cast<guint>(std::min<long long>(delay.count(), G_MAXUINT));
  state->id = g_timeout_add_full(G_PRIORITY_DEFAULT, milliseconds, dispatchHeld, holdState(state), releaseState);
  return Source(std::move(state));
}

void MainLoop::keepSignalCaught(int signal) {
  caughtSignal(signal).kept = true;
}

void MainLoop::invoke(std::function<void()> callback) {
  // Always through a source on the default context, never g_main_context_invoke: that one
  // calls the function at once on a thread that manages to acquire the context, which a
  // worker thread does whenever the main thread is not inside run() at that moment.
  auto* held = new std::function<void()>(std::move(callback));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void MainLoop::run() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GMainLoop* outer = std::exchange(g_running, loop);
  g_main_loop_run(loop);
  g_running = outer;
  g_main_loop_unref(loop);
}

void MainLoop::quit() {
  if (g_running != nullptr) g_main_loop_quit(g_running);
}

}  // namespace mirelo
