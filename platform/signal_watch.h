#pragma once

// Signals taken by a thread of their own instead of a handler: the signals are blocked in the
// calling thread, and so in every thread it starts afterwards, and one watcher thread waits
// for them (sigwait) and runs a function for each, where any code may run.

#include <functional>
#include <initializer_list>

namespace mirelo {

// Blocks `signals` in the calling thread and starts the detached watcher, which calls
// `onSignal` once for every delivery, for the life of the process. Call it before any other
// thread starts, or that thread may still take a signal's default action. False, with the
// signals unblocked again, when no thread could be started.
bool watchSignals(std::initializer_list<int> signals, std::function<void()> onSignal);

}  // namespace mirelo
