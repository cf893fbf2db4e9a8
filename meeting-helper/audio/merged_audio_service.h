#pragma once

// Several audio services seen as one: the sound server's clients and the kernel's direct
// captures in one picture, each object of a part under an id of its own. The parts keep their
// order, and a capturing process that an earlier part already lists under the same pid is
// not listed again by a later one (a program that records through the server and from a card
// at once is one process). The listeners run whenever a part has taken a new picture;
// refresh() refreshes every part.

#include <utility>
#include <vector>

#include "meeting-helper/audio/audio_service.h"

namespace mirelo {

class MergedAudioService final : public AudioService {
 public:
  // The parts must outlive the merged service.
  explicit MergedAudioService(std::vector<AudioService*> parts);

  // Ids are positions in the list that the last call returned.
  std::vector<AudioObjectId> processObjects() override;
  bool isRunningInput(AudioObjectId object) override;
  std::optional<std::int32_t> pid(AudioObjectId object) override;
  std::string bundleID(AudioObjectId object) override;
  bool addProcessListListener(AudioListener listener) override;
  void refresh() override;

 private:
  std::vector<AudioService*> parts_;
  std::vector<std::pair<AudioService*, AudioObjectId>> objects_;
};

}  // namespace mirelo
