#pragma once

// An audio service held in memory, for tests of the logic that sits on the real one. Its
// picture is always what the test set last; it calls the listeners on the caller's thread,
// when a test says that something changed and at once on refresh().

#include <cstddef>
#include <map>

#include "meeting-helper/audio/audio_service.h"

namespace mirelo {

class InMemoryAudioService final : public AudioService {
 public:
  struct Process {
    bool runningInput = false;
    std::optional<std::int32_t> pid;       // nothing: the pid cannot be read
    std::optional<std::string> bundleID;   // nothing: absent or unreadable
  };

  // Replaces the listed objects; the order of `objects` is the order the service reports.
  void setProcesses(std::vector<std::pair<AudioObjectId, Process>> objects);
  Process& process(AudioObjectId object);

  // The process-list registration fails.
  void failListRegistration() { failListRegistration_ = true; }

  // Calls the listeners as the service would on a change.
  void processListChanged();

  std::size_t listListeners() const { return listListeners_.size(); }

  std::vector<AudioObjectId> processObjects() override;
  bool isRunningInput(AudioObjectId object) override;
  std::optional<std::int32_t> pid(AudioObjectId object) override;
  std::string bundleID(AudioObjectId object) override;
  bool addProcessListListener(AudioListener listener) override;
  void refresh() override;

 private:
  std::vector<AudioObjectId> order_;
  std::map<AudioObjectId, Process> processes_;
  bool failListRegistration_ = false;
  std::vector<AudioListener> listListeners_;
};

}  // namespace mirelo
