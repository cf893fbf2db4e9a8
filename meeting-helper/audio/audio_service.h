#pragma once

// The narrow view of the system's audio service that the meeting helper needs: a picture of
// its audio process objects with three properties of each, a way to ask for a new picture,
// and listeners that hear when one has been taken.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mirelo {

// Identifies one audio process object of the service. Ids are only meaningful while the
// object is listed; the service may reuse them later.
using AudioObjectId = std::uint32_t;

// Called when a new picture has been taken. Implementations say on which thread.
using AudioListener = std::function<void()>;

class AudioService {
 public:
  virtual ~AudioService() = default;

  // The process objects of the latest picture, in the service's own order; empty on any
  // failure. The three properties below are read from the same picture.
  virtual std::vector<AudioObjectId> processObjects() = 0;

  // Whether the object is capturing audio input; false when that cannot be read.
  virtual bool isRunningInput(AudioObjectId object) = 0;

  // The object's process id, or nothing when it cannot be read.
  virtual std::optional<std::int32_t> pid(AudioObjectId object) = 0;

  // The object's bundle identifier, or "" when it has none or it cannot be read.
  virtual std::string bundleID(AudioObjectId object) = 0;

  // Calls `listener` whenever a new picture has been taken: after the service said that
  // its processes or their input may have changed, after refresh(), and when the service
  // went away (the picture is then empty). Returns whether the registration took.
  virtual bool addProcessListListener(AudioListener listener) = 0;

  // Asks for a new picture, for changes that the service does not announce. It may be
  // taken later; the listeners run once it has been.
  virtual void refresh() = 0;
};

}  // namespace mirelo
