/*
 * Turns the audio service's process objects into a JSON array of the processes capturing input,
 * sorted by pid, and writes it through the stream writer only when its text changes. start hooks
 * report to the service's process-list listener and then reports once. Each report reads a fresh
 * picture and compares the array's text with lastLine_.
 */
#include "meeting-helper/process_monitor.h"

#include <algorithm>
#include <utility>

namespace mirelo {

using nlohmann::json;

ProcessMonitor::ProcessMonitor(AudioService& service, StreamWriter write)
    : service_(service), write_(std::move(write)) {}

void ProcessMonitor::start() {
  service_.addProcessListListener([this] { report(); });
  report();
}

void ProcessMonitor::report() {
  std::vector<AudioObjectId> objects = service_.processObjects();

  struct Entry {
    std::int32_t pid;
    std::string id;
  };
  std::vector<Entry> entries;
  for (AudioObjectId object : objects) {
    if (!service_.isRunningInput(object)) continue;
    std::optional<std::int32_t> pid = service_.pid(object);
    if (!pid) continue;
    entries.push_back({*pid, service_.bundleID(object)});
  }
  // A stable sort keeps the service's order among equal pids, so pids 7 (b), 7 (a), 6 (c) give c,
  // b, a, and the text depends only on that order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.pid < b.pid; });

  json apps = json::array();
  for (auto& entry : entries) apps.push_back({{"id", std::move(entry.id)}, {"pid", entry.pid}});

  std::optional<std::string> snapshot;
  try {
    snapshot = apps.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const json::exception&) {
  }
  // Comparing text, not objects, means a picture that lists the same processes in another order
  // writes nothing.
  if (snapshot == lastLine_) return;
  lastLine_ = std::move(snapshot);
  emit({{"apps", std::move(apps)}}, write_);
}

}  // namespace mirelo
