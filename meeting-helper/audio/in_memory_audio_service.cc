/*
 * Keeps a test-set picture of process objects: a map from id to Process for lookups, plus a vector
 * that keeps the order the test gave. Accessors read only the map, so unknown ids read as not
 * running, no pid, or "". Listeners pile up in a vector and run synchronously from
 * processListChanged and refresh, which never change the picture.
 */
#include "meeting-helper/audio/in_memory_audio_service.h"

#include <utility>

namespace mirelo {

// Both containers are cleared so ids from an earlier call vanish. A repeated id appears twice in
// the order, but the map keeps its last Process.
void InMemoryAudioService::setProcesses(std::vector<std::pair<AudioObjectId, Process>> objects) {
  order_.clear();
  processes_.clear();
  for (auto& [id, process] : objects) {
    order_.push_back(id);
    processes_[id] = std::move(process);
  }
}

InMemoryAudioService::Process& InMemoryAudioService::process(AudioObjectId object) {
  // An unknown id throws std::out_of_range from map::at.
  return processes_.at(object);
}

void InMemoryAudioService::processListChanged() {
  // Copied: a listener may register further listeners while it runs.
  auto listeners = listListeners_;
  for (auto& listener : listeners) listener();
}


std::vector<AudioObjectId> InMemoryAudioService::processObjects() { return order_; }

bool InMemoryAudioService::isRunningInput(AudioObjectId object) {
  auto it = processes_.find(object);
  return it != processes_.end() && it->second.runningInput;
}

std::optional<std::int32_t> InMemoryAudioService::pid(AudioObjectId object) {
  auto it = processes_.find(object);
  if (it == processes_.end()) return std::nullopt;
  return it->second.pid;
}

std::string InMemoryAudioService::bundleID(AudioObjectId object) {
  auto it = processes_.find(object);
  if (it == processes_.end() || !it->second.bundleID) return "";
  return *it->second.bundleID;
}

bool InMemoryAudioService::addProcessListListener(AudioListener listener) {
  // While failing, the listener is dropped, so listListeners() does not count it.
  if (failListRegistration_) return false;
  listListeners_.push_back(std::move(listener));
  return true;
}

void InMemoryAudioService::refresh() {
  processListChanged();
}

}  // namespace mirelo
