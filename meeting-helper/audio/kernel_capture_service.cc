/*
 * Turns /proc/asound capture substreams into an AudioService picture. open() first checks that the
 * tree is readable, then takes a picture. takePicture() collects each running substream's owner
 * once, when it holds that device's node. It drops the owners that soundServersAmong() finds
 * listening on the server's sockets, and stores the rest sorted as entries_. The object ids handed
 * out are positions in entries_, so each refresh() replaces what every id means before the
 * listeners run.
 */
#include "meeting-helper/audio/kernel_capture_service.h"

#include <algorithm>
#include <utility>

#include "meeting-helper/audio/client_process.h"
#include "platform/socket_peers.h"
#include "platform/sound_cards.h"

namespace mirelo {

std::unique_ptr<KernelCaptureService> KernelCaptureService::open(std::string root, ServerSockets serverSockets,
                                                                 ListeningProcesses listening) {
  // This read only tests readability; takePicture reads again, and a later failure there gives an
  // empty picture, not an error.
  if (!readCaptureSubstreams(root)) return nullptr;
  if (!listening) listening = readListeningProcesses;
  std::unique_ptr<KernelCaptureService> service(
      new KernelCaptureService(std::move(root), std::move(serverSockets), std::move(listening)));
  service->takePicture();
  return service;
}

KernelCaptureService::KernelCaptureService(std::string root, ServerSockets serverSockets, ListeningProcesses listening)
    : root_(std::move(root)), serverSockets_(std::move(serverSockets)), listening_(std::move(listening)) {}

void KernelCaptureService::takePicture() {
  entries_.clear();
  // Folders that cannot be read now (the sound modules were unloaded) are an empty picture.
  const std::vector<CaptureSubstream> substreams = readCaptureSubstreams(root_).value_or(std::vector<CaptureSubstream>{});
  // Linear search suffices for deduplication. An owner whose descriptor check fails is not added,
  // so a later substream of the same owner on another device is still checked.
  std::vector<std::int32_t> owners;
  for (const auto& substream : substreams) {
    if (!substream.running || !substream.ownerPid) continue;
    const std::int32_t owner = *substream.ownerPid;
    if (std::find(owners.begin(), owners.end(), owner) != owners.end()) continue;
    if (holdsCaptureDevice(root_, owner, substream.card, substream.device)) owners.push_back(owner);
  }
  // With no owners, the server's sockets are never asked for, as the header promises.
  if (owners.empty()) return;
  // Sorting makes entries ascend by pid and makes the owners-equality cache test in
  // soundServersAmong independent of substream order.
  std::sort(owners.begin(), owners.end());
  const std::vector<std::int32_t> servers = soundServersAmong(owners);
  for (std::int32_t owner : owners) {
    if (std::find(servers.begin(), servers.end(), owner) != servers.end()) continue;
    // A process in no sandbox gets "" as its bundle identifier.
    entries_.push_back({owner, flatpakApplicationID(owner, root_).value_or("")});
  }
}

std::vector<std::int32_t> KernelCaptureService::soundServersAmong(const std::vector<std::int32_t>& owners) {
  // With no callback or no sockets, there are no servers, so every owner is listed.
  std::vector<std::string> sockets = serverSockets_ ? serverSockets_() : std::vector<std::string>{};
  if (sockets.empty()) return {};
  // The cache is keyed by both owners and sockets. For example, two refreshes with owners {328}
  // and the same two sockets ask listening_ once.
  if (owners != serversFor_ || sockets != serverSocketsFor_) {
    std::optional<std::vector<std::int32_t>> listening = listening_(sockets);
    servers_ = listening.value_or(std::vector<std::int32_t>{});
    // A failure to ask is not remembered: the next picture asks again.
    serversFor_ = listening ? owners : std::vector<std::int32_t>{};
    serverSocketsFor_ = listening ? std::move(sockets) : std::vector<std::string>{};
  }
  return servers_;
}

std::vector<AudioObjectId> KernelCaptureService::processObjects() {
  std::vector<AudioObjectId> objects(entries_.size());
  // Ids run 0 to n-1; after a refresh, the same id may name another process or none.
  for (size_t i = 0; i < objects.size(); ++i) objects[i] = static_cast<AudioObjectId>(i);
  return objects;
}

// Every entry is a running capture owner, so being in range is the whole test.
bool KernelCaptureService::isRunningInput(AudioObjectId object) { return object < entries_.size(); }

std::optional<std::int32_t> KernelCaptureService::pid(AudioObjectId object) {
  if (object >= entries_.size()) return std::nullopt;
  return entries_[object].pid;
}

std::string KernelCaptureService::bundleID(AudioObjectId object) {
  return object < entries_.size() ? entries_[object].bundleID : std::string();
}

bool KernelCaptureService::addProcessListListener(AudioListener listener) {
  listeners_.push_back(std::move(listener));
  return true;
}

void KernelCaptureService::refresh() {
  // The picture is retaken before the listeners run, so listeners read the new one.
  takePicture();
  // Copied: a listener may register more listeners while it runs.
  auto listeners = listeners_;
  for (auto& listener : listeners) listener();
}

}  // namespace mirelo
