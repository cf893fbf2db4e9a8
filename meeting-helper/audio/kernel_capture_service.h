#pragma once

// The audio service of the kernel's sound drivers: the processes that capture from a sound
// card directly (an ALSA program on the hw: or plughw: device, or any machine without a sound
// server), seen in /proc/asound (platform/sound_cards.h). It has no events of its own
// (inotify does not see /proc): each refresh() reads the capture substreams afresh and takes
// a new picture, and the helper's one-second poll calls it.
//
// A process is listed, once however many substreams it runs, when a capture substream is
// RUNNING with it as owner and the process holds that device's capture node open (a pid
// that was reused after the owner went is not believed: the new process holds no such
// descriptor). Playback substreams are never looked at, and neither is the playback side of a
// loopback card; its capture side is a capture like any other. A process that is itself a
// sound server (it holds the listening socket of the server the helper is connected to, or
// PipeWire's socket beside it) is left out: what it captures is reported through the server,
// for each of its clients. Its bundle identifier is the application id of its Flatpak
// sandbox, or "".
//
// Everything is read below a root folder, "/" but for a recorded tree in tests.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "meeting-helper/audio/audio_service.h"

namespace mirelo {

class KernelCaptureService final : public AudioService {
 public:
  // The sockets of the sound server in use (empty while there is none), asked only while
  // something captures directly.
  using ServerSockets = std::function<std::vector<std::string>()>;
  // The processes that listen on the given sockets; nothing when that cannot be found out.
  using ListeningProcesses = std::function<std::optional<std::vector<std::int32_t>>(const std::vector<std::string>&)>;

  // Nothing when `root`/proc/asound cannot be read: the kernel has no sound support, or
  // does not show it to us. The first picture is taken at once, without listeners.
  static std::unique_ptr<KernelCaptureService> open(std::string root, ServerSockets serverSockets = {},
                                                    ListeningProcesses listening = {});

  std::vector<AudioObjectId> processObjects() override;
  bool isRunningInput(AudioObjectId object) override;
  std::optional<std::int32_t> pid(AudioObjectId object) override;
  std::string bundleID(AudioObjectId object) override;
  bool addProcessListListener(AudioListener listener) override;
  // Reads the substreams again and runs the listeners, on the caller's thread.
  void refresh() override;

 private:
  struct Entry {
    std::int32_t pid;
    std::string bundleID;
  };

  KernelCaptureService(std::string root, ServerSockets serverSockets, ListeningProcesses listening);
  void takePicture();
  // The sound servers' processes among `owners`, found again only when the owners or the
  // server's sockets changed.
  std::vector<std::int32_t> soundServersAmong(const std::vector<std::int32_t>& owners);

  std::string root_;
  ServerSockets serverSockets_;
  ListeningProcesses listening_;
  std::vector<Entry> entries_;  // the picture, by pid; an object id is a position in it
  std::vector<AudioListener> listeners_;
  std::vector<std::int32_t> serversFor_;        // the owners when servers_ was found
  std::vector<std::string> serverSocketsFor_;   // and the sockets
  std::vector<std::int32_t> servers_;
};

}  // namespace mirelo
