/*
 * Merges several audio services into one list of process objects. processObjects() rebuilds
 * objects_, which maps each merged id, its position, to a part and that part's own id. The queries
 * look up that pair and forward to the part, and ids outside the last list read as unreadable.
 * Listener registration and refresh() go to every part.
 */
#include "meeting-helper/audio/merged_audio_service.h"

#include <algorithm>
#include <set>

namespace mirelo {

MergedAudioService::MergedAudioService(std::vector<AudioService*> parts) : parts_(std::move(parts)) {}

std::vector<AudioObjectId> MergedAudioService::processObjects() {
  objects_.clear();
  std::set<std::int32_t> capturing;  // pids of capturing objects of the parts before
  for (AudioService* part : parts_) {
    std::set<std::int32_t> ofThisPart;
    for (AudioObjectId object : part->processObjects()) {
      if (part->isRunningInput(object)) {
        std::optional<std::int32_t> pid = part->pid(object);
        // Only pids from earlier parts are skipped. If part A lists capturing pid 7, B's capturing
        // pid 7 is dropped, but two capturing pid-8 objects within B are both kept.
        if (pid && capturing.contains(*pid)) continue;
        if (pid) ofThisPart.insert(*pid);
      }
      objects_.emplace_back(part, object);
    }
    capturing.merge(ofThisPart);
  }
  std::vector<AudioObjectId> ids(objects_.size());
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<AudioObjectId>(i);
  return ids;
}

bool MergedAudioService::isRunningInput(AudioObjectId object) {
  return object < objects_.size() && objects_[object].first->isRunningInput(objects_[object].second);
}

std::optional<std::int32_t> MergedAudioService::pid(AudioObjectId object) {
  if (object >= objects_.size()) return std::nullopt;
  return objects_[object].first->pid(objects_[object].second);
}

std::string MergedAudioService::bundleID(AudioObjectId object) {
  return object < objects_.size() ? objects_[object].first->bundleID(objects_[object].second) : std::string();
}

bool MergedAudioService::addProcessListListener(AudioListener listener) {
  bool all = true;
  // The call comes before `&& all`, so every part still gets the listener after one fails.
  for (AudioService* part : parts_) all = part->addProcessListListener(listener) && all;
  return all;
}

void MergedAudioService::refresh() {
  for (AudioService* part : parts_) part->refresh();
}

}  // namespace mirelo
