#pragma once

// The audio service over a PulseAudio server (PipeWire's PulseAudio server answers the
// same), reached through libpulse on the caller's loop (pulse_main_loop.h): every callback
// of the service, its listeners included, runs on the thread that runs that loop, and none
// of them waits for the server.
//
// Process objects are the server's clients, by their 32-bit index, in the server's order.
// A client is running input while it owns at least one source output that is not corked,
// records from a source that is not the monitor of a sink, and is not a level meter
// (resample method "peaks" on PulseAudio, property "resample.peaks" on PipeWire). Its
// bundle identifier is "application.id".
//
// The pid of a capturing client is established, never merely believed (client_process.h):
// for a native PipeWire client, "pipewire.sec.pid", which PipeWire takes from the kernel
// (a client of PipeWire's PulseAudio server carries that server's own there, the same as
// our own client entry does, and on PulseAudio whatever is there is the client's claim);
// otherwise the declared "application.process.id", checked against the processes that
// hold a connection to the server's socket (its path from the connection itself). A
// client whose process cannot be established reads as having no pid; one that declares no
// "application.id" but runs in a Flatpak sandbox gets the sandbox's application id. The
// processes are established again when a client comes, goes, starts or stops capturing or
// changes what it declares, and what was proven on the host is kept per client while it
// lives. A client that is not capturing has no pid.
//
// A picture is one round of queries (clients, sources and source outputs, sent together
// and answered in order, though the server may serve other clients between them: a round
// can show a new client's stream before the properties it declares); the three per-object
// properties are answered from the latest one. An id outside it reads as unreadable. One subscription to client, source and
// source-output events starts a new round on any event, as refresh() does; requests that
// come while a round is under way are merged into one more round after it. The listeners
// run when a round has been answered.
//
// A server that does not answer a connection attempt or a round within kTimeLimit counts as
// gone, the same as one whose connection fails: the picture becomes empty and the
// listeners run. The next refresh() tries to connect again, and every later one does so
// until a connection is made; a failed attempt is an empty picture as well, so the
// listeners run after every refresh(). They carry over to the new connection.
//
// The service never starts a server, and nothing of libpulse reaches standard error: its
// own diagnostics are sent to the system log.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "meeting-helper/audio/audio_service.h"
#include "meeting-helper/audio/client_process.h"
#include "meeting-helper/audio/pulse_main_loop.h"

namespace mirelo {

class PulseAudioService final : public AudioService {
 public:
  // Connects to the server and takes the first picture, running `loop` until both are
  // settled. Nothing when no server accepts the connection and its subscription within the
  // time limit. The service must go before the loop does.
  static std::unique_ptr<PulseAudioService> connect(PulseMainLoop& loop);
  // A service without a server yet, for a helper that has other sources: its picture is
  // empty, and every refresh() tries to connect, as after a server went away.
  static std::unique_ptr<PulseAudioService> withoutServer(PulseMainLoop& loop);

  ~PulseAudioService() override;
  PulseAudioService(const PulseAudioService&) = delete;
  PulseAudioService& operator=(const PulseAudioService&) = delete;

  std::vector<AudioObjectId> processObjects() override;
  bool isRunningInput(AudioObjectId object) override;
  std::optional<std::int32_t> pid(AudioObjectId object) override;
  std::string bundleID(AudioObjectId object) override;
  bool addProcessListListener(AudioListener listener) override;
  void refresh() override;

  // The sockets of the sound server: while connected through a Unix socket, the one
  // connected to; while not connected, the session's ($XDG_RUNTIME_DIR/pulse/native), where
  // a server that is still starting listens already. Beside a PulseAudio socket at
  // RUNTIME/pulse/native, also PipeWire's RUNTIME/pipewire-0 (PipeWire's own process holds
  // the sound cards, not its PulseAudio server). Empty when there is none to name.
  std::vector<std::string> serverSockets() const;

  // How long a connection attempt or one round of queries may take before the server
  // counts as gone.
  static constexpr std::chrono::milliseconds kTimeLimit{2000};

 private:
  struct Client {
    ClientClaim claim;  // `capturing`: running input
    std::string declaredBundleID;
    // What is reported, from the established process of a capturing client.
    std::optional<std::int32_t> pid;
    std::string bundleID;
  };
  // The process found for a capturing client; no `how` when none could be.
  struct Established {
    std::optional<std::int32_t> pid;
    std::optional<Establishment> how;
    std::string sandboxID;  // the Flatpak application id of that process, or ""
  };
  // kConnecting lasts until the server has acknowledged the subscription.
  enum class Link { kDown, kConnecting, kUp };
  struct ContextFree {
    void operator()(pa_context* context) const;
  };
  struct Round;

  explicit PulseAudioService(PulseMainLoop& loop);

  void startConnecting();
  void onReady();
  void startRound();
  // Takes the answers of the round under way as the new picture.
  void finishRound();
  // The server is gone: the picture becomes empty and the listeners run.
  void lose();
  void notify();
  // Finds the processes of the capturing clients of the latest picture (client_process.h),
  // when the set of capturing clients has changed since the last time.
  void establishProcesses();

  static void onContextState(pa_context* context, void* self);
  static void onSubscription(pa_context* context, pa_subscription_event_type_t event, std::uint32_t index,
                             void* self);
  static void onSubscribed(pa_context* context, int success, void* self);

  PulseMainLoop& loop_;
  std::unique_ptr<pa_context, ContextFree> context_;
  Link link_ = Link::kDown;
  std::unique_ptr<Round> round_;
  bool roundAgain_ = false;  // a request came while the round was under way
  std::uint64_t pictures_ = 0;  // taken so far, empty ones of a lost server included
  LoopTimer timeLimit_;      // of the connection attempt or the round under way
  DeferredCall loseLater_;   // for a loss heard inside a callback of the connection

  std::vector<AudioObjectId> order_;
  std::unordered_map<AudioObjectId, Client> clients_;
  std::unordered_map<AudioObjectId, Established> established_;
  // What every client claimed when pids were last established: a client that comes or goes
  // changes what can be established, even when it does not capture, and so does one whose
  // declarations change (a round can see a client before the properties it sends right
  // after connecting).
  std::set<ClientClaim> establishedFor_;
  std::string socketPath_;  // of the server we are connected to; "" if not a Unix socket
  std::vector<AudioListener> listListeners_;
};

}  // namespace mirelo
