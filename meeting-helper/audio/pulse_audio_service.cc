#include "meeting-helper/audio/pulse_audio_service.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

namespace mirelo {
namespace {

constexpr char kApplicationName[] = "mirelo-meeting-helper";

// What one round of list queries collects before the answers are combined.
struct Picture {
  struct Output {
    std::uint32_t index;
    std::uint32_t client;
    std::uint32_t source;
    bool corked;
    bool levelMeter;
  };
  struct Client {
    AudioObjectId index;
    std::optional<std::int32_t> peerPid;      // "pipewire.sec.pid"
    std::optional<std::int32_t> declaredPid;  // "application.process.id"
    std::string declaredBinary;               // "application.process.binary"
    std::string bundleID;
  };
  std::vector<Client> clients;
  std::unordered_set<std::uint32_t> monitorSources;
  std::vector<Output> outputs;
};

std::optional<std::int32_t> parsePid(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::int32_t value = 0;
  const char* end = text + std::strlen(text);
  auto [rest, error] = std::from_chars(text, end, value);
  if (error != std::errc() || rest != end || text == end) return std::nullopt;
  return value;
}

// The file-system path of the socket named by a server string ("/run/user/1000/pulse/native",
// "unix:/...", "{machine}unix:/..."); "" for a server reached otherwise (TCP).
std::string socketPathOf(const char* server) {
  if (server == nullptr) return {};
  std::string_view text = server;
  if (text.starts_with("{")) {
    auto close = text.find('}');
    if (close == std::string_view::npos) return {};
    text.remove_prefix(close + 1);
  }
  if (text.starts_with("unix:")) text.remove_prefix(5);
  if (!text.starts_with("/")) return {};
  return std::string(text);
}

std::string textOf(const pa_proplist* properties, const char* key) {
  const char* text = pa_proplist_gets(properties, key);
  return text != nullptr ? text : "";
}

// libpulse writes its diagnostics to standard error unless told otherwise; this helper's
// streams belong to the desktop application. The variable is read when libpulse logs for the
// first time.
void keepDiagnosticsOffStandardError() { ::setenv("PULSE_LOG_SYSLOG", "1", 0); }

// Drops our reference to an operation; libpulse keeps it alive while it runs.
struct OperationRef {
  pa_operation* op = nullptr;
  OperationRef() = default;
  OperationRef(const OperationRef&) = delete;
  OperationRef& operator=(const OperationRef&) = delete;
  ~OperationRef() {
    if (op != nullptr) pa_operation_unref(op);
  }
  // Makes sure that its callback is not called any more.
  void cancel() {
    if (op != nullptr && pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
  }
};

}  // namespace

// One round of queries under way. Each list's callback runs once per entry and once more
// at its end (or on an error of the server); the round is answered when all three lists
// have ended.
struct PulseAudioService::Round {
  explicit Round(PulseAudioService& service) : service(service) {}
  ~Round() {
    // Whatever libpulse still holds must not call into a round that is gone.
    if (unanswered > 0) {
      for (OperationRef* query : {&clients, &sources, &outputs}) query->cancel();
    }
  }
  // Called last by each list's callback: the round may be gone when it returns.
  void ended() {
    if (--unanswered == 0) service.finishRound();
  }

  PulseAudioService& service;
  Picture picture;
  int unanswered = 3;
  OperationRef clients, sources, outputs;
};

void PulseAudioService::ContextFree::operator()(pa_context* context) const {
  // Without callbacks first: the disconnection itself must not count as a lost server.
  pa_context_set_state_callback(context, nullptr, nullptr);
  pa_context_set_subscribe_callback(context, nullptr, nullptr);
  pa_context_disconnect(context);
  pa_context_unref(context);
}

std::unique_ptr<PulseAudioService> PulseAudioService::connect(PulseMainLoop& loop) {
  keepDiagnosticsOffStandardError();
  std::unique_ptr<PulseAudioService> service(new PulseAudioService(loop));
  service->startConnecting();
  // The time limit settles both waits.
  loop.runUntil([&] { return service->link_ != Link::kConnecting; });
  if (service->link_ != Link::kUp) return nullptr;
  loop.runUntil([&] { return service->pictures_ > 0; });
  return service;
}

std::unique_ptr<PulseAudioService> PulseAudioService::withoutServer(PulseMainLoop& loop) {
  keepDiagnosticsOffStandardError();
  return std::unique_ptr<PulseAudioService>(new PulseAudioService(loop));
}

std::vector<std::string> PulseAudioService::serverSockets() const {
  std::string path;
  if (link_ == Link::kUp) {
    path = socketPath_;
  } else {
    // Not connected (yet): where the session's server listens, which a server that is still
    // starting up already does.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') path = std::string(runtime) + "/pulse/native";
  }
  if (path.empty()) return {};
  std::vector<std::string> sockets = {path};
  constexpr std::string_view kPulseSocket = "/pulse/native";
  if (std::string_view(path).ends_with(kPulseSocket)) {
    sockets.push_back(path.substr(0, path.size() - kPulseSocket.size()) + "/pipewire-0");
  }
  return sockets;
}

PulseAudioService::PulseAudioService(PulseMainLoop& loop)
    : loop_(loop), timeLimit_(loop.api(), [this] { lose(); }), loseLater_(loop.api(), [this] { lose(); }) {}

PulseAudioService::~PulseAudioService() {
  round_.reset();
  context_.reset();
}

void PulseAudioService::startConnecting() {
  context_.reset(pa_context_new(loop_.api(), kApplicationName));
  if (!context_) return lose();
  link_ = Link::kConnecting;
  pa_context_set_state_callback(context_.get(), &PulseAudioService::onContextState, this);
  // A failure found at once (no socket) is final here; libpulse has returned, so the
  // connection can go now.
  if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return lose();
  timeLimit_.start(kTimeLimit);
}

void PulseAudioService::onReady() {
  socketPath_ = socketPathOf(pa_context_get_server(context_.get()));
  pa_context_set_subscribe_callback(context_.get(), &PulseAudioService::onSubscription, this);
  auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_CLIENT | PA_SUBSCRIPTION_MASK_SOURCE |
                                                  PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT);
  OperationRef subscription;
  subscription.op = pa_context_subscribe(context_.get(), mask, &PulseAudioService::onSubscribed, this);
  if (subscription.op == nullptr) {
    loseLater_.schedule();
    return;
  }
  // Sent right behind the subscription, which the server handles first: whatever changes
  // after the round's answer is announced by an event.
  startRound();
}

void PulseAudioService::refresh() {
  if (link_ == Link::kDown) {
    startConnecting();
  } else if (round_) {
    roundAgain_ = true;
  } else {
    // While the connection is still being made, the round that follows it comes anyway.
    startRound();
  }
}

void PulseAudioService::startRound() {
  if (!context_ || pa_context_get_state(context_.get()) != PA_CONTEXT_READY) return;
  auto round = std::make_unique<Round>(*this);
  pa_context* context = context_.get();
  round->clients.op = pa_context_get_client_info_list(
      context,
      [](pa_context*, const pa_client_info* info, int eol, void* data) {
        auto* round = static_cast<Round*>(data);
        if (eol != 0) return round->ended();
        round->picture.clients.push_back(
            {info->index, parsePid(pa_proplist_gets(info->proplist, "pipewire.sec.pid")),
             parsePid(pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID)),
             textOf(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY), textOf(info->proplist, PA_PROP_APPLICATION_ID)});
      },
      round.get());
  round->sources.op = pa_context_get_source_info_list(
      context,
      [](pa_context*, const pa_source_info* info, int eol, void* data) {
        auto* round = static_cast<Round*>(data);
        if (eol != 0) return round->ended();
        if (info->monitor_of_sink != PA_INVALID_INDEX) round->picture.monitorSources.insert(info->index);
      },
      round.get());
  round->outputs.op = pa_context_get_source_output_info_list(
      context,
      [](pa_context*, const pa_source_output_info* info, int eol, void* data) {
        auto* round = static_cast<Round*>(data);
        if (eol != 0) return round->ended();
        // PulseAudio names the resampler of a level meter "peaks"; PipeWire's PulseAudio
        // server always says "PipeWire" there and marks such a stream with "resample.peaks".
        const char* peaks = pa_proplist_gets(info->proplist, "resample.peaks");
        bool levelMeter = (info->resample_method != nullptr && std::strcmp(info->resample_method, "peaks") == 0) ||
                          (peaks != nullptr && std::strcmp(peaks, "true") == 0);
        round->picture.outputs.push_back({info->index, info->client, info->source, info->corked != 0, levelMeter});
      },
      round.get());
  if (round->clients.op == nullptr || round->sources.op == nullptr || round->outputs.op == nullptr) {
    // The connection failed under us; its state callback says so too.
    loseLater_.schedule();
    return;
  }
  round_ = std::move(round);
  timeLimit_.start(kTimeLimit);
}

void PulseAudioService::finishRound() {
  // Ends with this function, inside the callback of the round's last answer.
  std::unique_ptr<Round> round = std::move(round_);
  timeLimit_.stop();
  Picture& picture = round->picture;

  // On PipeWire every client carries the pid of its peer on PipeWire's socket, which the
  // server takes from the kernel and no client can set. A client that came through the
  // PulseAudio protocol shares that peer with us: pipewire-pulse itself. Our own entry
  // tells which pid that is. On PulseAudio our entry has no such property, and whatever a
  // client put there is its own claim.
  const AudioObjectId self = pa_context_get_index(context_.get());
  std::optional<std::int32_t> bridge;
  bool onPipeWire = false;
  for (const auto& client : picture.clients) {
    if (client.index == self && client.peerPid) {
      bridge = client.peerPid;
      onPipeWire = true;
    }
  }

  order_.clear();
  clients_.clear();
  for (auto& client : picture.clients) {
    order_.push_back(client.index);
    bool native = onPipeWire && client.peerPid && client.peerPid != bridge;
    Client entry;
    entry.claim.client = client.index;
    if (native) entry.claim.verifiedPid = client.peerPid;
    entry.claim.declaredPid = client.declaredPid;
    entry.claim.declaredBinary = std::move(client.declaredBinary);
    entry.declaredBundleID = std::move(client.bundleID);
    clients_[client.index] = std::move(entry);
  }
  for (const auto& output : picture.outputs) {
    if (output.corked || output.levelMeter || picture.monitorSources.contains(output.source)) continue;
    if (auto it = clients_.find(output.client); it != clients_.end()) it->second.claim.capturing = true;
  }
  establishProcesses();
  ++pictures_;

  if (roundAgain_) {
    roundAgain_ = false;
    startRound();
  }
  notify();
}

void PulseAudioService::lose() {
  loseLater_.cancel();
  round_.reset();
  roundAgain_ = false;
  timeLimit_.stop();
  context_.reset();
  link_ = Link::kDown;
  // The objects went with the server; a new server numbers its clients afresh.
  order_.clear();
  clients_.clear();
  established_.clear();
  establishedFor_.clear();
  ++pictures_;
  notify();
}

void PulseAudioService::notify() {
  // Copied: a listener may register more listeners while it runs.
  auto listeners = listListeners_;
  for (auto& listener : listeners) listener();
}

void PulseAudioService::establishProcesses() {
  std::set<AudioObjectId> capturing;
  std::set<ClientClaim> clientsNow;
  for (const auto& [index, client] : clients_) {
    if (client.claim.capturing) capturing.insert(index);
    clientsNow.insert(client.claim);
  }
  std::erase_if(established_, [&](const auto& entry) { return !clients_.contains(entry.first); });

  if (clientsNow != establishedFor_) {
    // A verified pid, or a declared one proven on the host, stays true while its client
    // lives. What was found through a sandbox's namespace, and every failure, depends on
    // who else is connected and capturing, so it is established again.
    std::erase_if(established_, [](const auto& entry) {
      const auto& how = entry.second.how;
      return !how || (*how != Establishment::kVerified && *how != Establishment::kDeclared);
    });
    bool needed = std::any_of(capturing.begin(), capturing.end(), [&](AudioObjectId id) { return !established_.contains(id); });
    establishedFor_ = clientsNow;
    if (needed) {
      std::vector<ClientClaim> claims;
      bool needsConnections = false;
      for (AudioObjectId id : order_) {
        const ClientClaim& claim = clients_[id].claim;
        claims.push_back(claim);
        if (claim.capturing && !claim.verifiedPid && !established_.contains(id)) needsConnections = true;
      }
      std::optional<std::vector<ConnectedProcess>> connected = std::vector<ConnectedProcess>();
      if (needsConnections) connected = socketPath_.empty() ? connected : readConnectedProcesses(socketPath_);
      if (!connected) {
        // The kernel could not be asked this time; try again on the next report.
        establishedFor_.clear();
        connected.emplace();
      }
      std::map<AudioObjectId, EstablishedPid> found = establishPids(claims, *connected);
      for (AudioObjectId id : capturing) {
        if (established_.contains(id)) continue;
        Established result;
        if (auto it = found.find(id); it != found.end()) {
          result.pid = it->second.pid;
          result.how = it->second.how;
          result.sandboxID = flatpakApplicationID(it->second.pid).value_or("");
        }
        established_[id] = std::move(result);
      }
    }
  }

  for (auto& [index, client] : clients_) {
    client.pid.reset();
    client.bundleID = client.declaredBundleID;
    auto it = established_.find(index);
    if (!client.claim.capturing || it == established_.end() || !it->second.pid) continue;
    client.pid = it->second.pid;
    // Which client of a group is which process cannot be told: the process names itself.
    if (it->second.how == Establishment::kNamespaceGroup || client.bundleID.empty()) {
      client.bundleID = it->second.sandboxID;
    }
  }
}

std::vector<AudioObjectId> PulseAudioService::processObjects() { return order_; }

bool PulseAudioService::isRunningInput(AudioObjectId object) {
  auto it = clients_.find(object);
  return it != clients_.end() && it->second.claim.capturing;
}

std::optional<std::int32_t> PulseAudioService::pid(AudioObjectId object) {
  auto it = clients_.find(object);
  if (it == clients_.end()) return std::nullopt;
  return it->second.pid;
}

std::string PulseAudioService::bundleID(AudioObjectId object) {
  auto it = clients_.find(object);
  return it != clients_.end() ? it->second.bundleID : std::string();
}

bool PulseAudioService::addProcessListListener(AudioListener listener) {
  listListeners_.push_back(std::move(listener));
  return true;
}

void PulseAudioService::onContextState(pa_context* context, void* data) {
  auto* self = static_cast<PulseAudioService*>(data);
  pa_context_state_t state = pa_context_get_state(context);
  if (state == PA_CONTEXT_READY) {
    self->onReady();
  } else if (!PA_CONTEXT_IS_GOOD(state)) {
    // Not here: the connection that calls back must not be dropped under its own feet.
    self->loseLater_.schedule();
  }
}

void PulseAudioService::onSubscription(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* data) {
  // Whatever changed, one new round tells what it did to the picture.
  static_cast<PulseAudioService*>(data)->refresh();
}

void PulseAudioService::onSubscribed(pa_context*, int success, void* data) {
  auto* self = static_cast<PulseAudioService*>(data);
  if (success != 0) {
    self->link_ = Link::kUp;
  } else {
    self->loseLater_.schedule();
  }
}

}  // namespace mirelo
