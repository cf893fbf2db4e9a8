// The sound-server layer against real servers of the test's own, PulseAudio and PipeWire's
// PulseAudio server. The recording clients are made with libpulse inside this process
// (testing/pulse_client.h), so that each can be given exactly the stream flags a case needs
// (corked, level meter). The service runs on a loop that the test thread runs.

#include "meeting-helper/audio/pulse_audio_service.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "platform/socket_peers.h"
#include "testing/pulse_client.h"
#include "testing/sound_server.h"

namespace mirelo {
namespace {

using testing::PulseClient;
using testing::Seconds;
using testing::SoundServer;
using testing::SoundServerKind;
using testing::useServer;
using TestClient = PulseClient;
using namespace std::chrono_literals;

class PulseAudioServiceTest : public ::testing::TestWithParam<SoundServerKind> {
 protected:
  void SetUp() override {
    if (auto reason = SoundServer::unavailableReason(GetParam())) GTEST_SKIP() << *reason;
    server_ = SoundServer::create(GetParam());
    server_->start();
    useServer(*server_);
    service_ = PulseAudioService::connect(loop_);
    ASSERT_NE(service_, nullptr);
    service_->addProcessListListener([this] {
      if (std::this_thread::get_id() != loopThread_) offLoop_ = true;
      ++pictures_;
    });
  }
  void TearDown() override {
    EXPECT_FALSE(offLoop_) << "a listener ran on another thread than the loop's";
    service_.reset();
  }

  // Runs the loop until `condition` holds after a picture; generous, for a loaded machine.
  // Nothing but the server's events brings new pictures here: the test has no poll.
  bool eventually(const std::function<bool()>& condition) { return loop_.runUntil(condition, 20s); }

  // Asks for a picture and waits for it.
  std::vector<AudioObjectId> refreshed() {
    int before = pictures_;
    service_->refresh();
    EXPECT_TRUE(loop_.runUntil([&] { return pictures_ > before; }, 20s));
    return service_->processObjects();
  }

  bool listed(AudioObjectId id) {
    auto objects = service_->processObjects();
    return std::find(objects.begin(), objects.end(), id) != objects.end();
  }

  std::unique_ptr<SoundServer> server_;
  PulseMainLoop loop_;
  std::unique_ptr<PulseAudioService> service_;
  std::thread::id loopThread_ = std::this_thread::get_id();
  int pictures_ = 0;
  bool offLoop_ = false;
};

TEST_P(PulseAudioServiceTest, TellsWhichClientsCaptureInput) {
  struct Case {
    const char* applicationID;
    const char* device;  // nullptr: no stream
    bool corked;
    bool levelMeter;
    bool runningInput;
  };
  const Case cases[] = {
      {"com.example.microphone", SoundServer::kMicrophone, false, false, true},
      {"com.example.corked", SoundServer::kMicrophone, true, false, false},
      {"com.example.level-meter", SoundServer::kMicrophone, false, true, false},
      {"com.example.monitor", SoundServer::kMonitor, false, false, false},
      {"com.example.idle", nullptr, false, false, false},
  };
  std::vector<std::unique_ptr<TestClient>> clients;
  for (const auto& c : cases) {
    clients.push_back(std::make_unique<TestClient>(c.applicationID));
    if (c.device != nullptr) clients.back()->record(c.device, c.corked, c.levelMeter);
  }
  ASSERT_TRUE(server_->waitForSourceOutputs(4));

  std::vector<AudioObjectId> listed = refreshed();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].applicationID);
    AudioObjectId id = clients[i]->index();
    EXPECT_NE(std::find(listed.begin(), listed.end(), id), listed.end());
    EXPECT_EQ(service_->isRunningInput(id), cases[i].runningInput);
    // This process holds every client's connection and runs the program they declare; a
    // client that does not capture has no pid established.
    EXPECT_EQ(service_->pid(id), cases[i].runningInput ? std::optional<std::int32_t>(::getpid()) : std::nullopt);
    EXPECT_EQ(service_->bundleID(id), cases[i].applicationID);
  }
  // The server's order is the order the clients came in where indexes only grow. PipeWire
  // hands a freed object id to the next object, so there a client may list before an older
  // one (the server's own short-lived clients free ids all the time).
  if (GetParam() == SoundServerKind::kPulseAudio) {
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  }
}

TEST_P(PulseAudioServiceTest, UnknownObjectsReadAsUnreadable) {
  refreshed();
  const AudioObjectId unknown = 999999;
  EXPECT_FALSE(service_->isRunningInput(unknown));
  EXPECT_EQ(service_->pid(unknown), std::nullopt);
  EXPECT_EQ(service_->bundleID(unknown), "");
}

// The one subscription covers every client, also one that comes after start: its coming,
// its capture starting and stopping and its going each bring a picture that shows it.
TEST_P(PulseAudioServiceTest, TheServersEventsBringPicturesOfEveryChange) {
  auto client = std::make_unique<TestClient>("com.example.call");
  AudioObjectId id = client->index();
  EXPECT_TRUE(eventually([&] { return listed(id); }));
  client->record(SoundServer::kMicrophone);
  EXPECT_TRUE(eventually([&] { return service_->isRunningInput(id); }));
  client->cork(true);
  EXPECT_TRUE(eventually([&] { return !service_->isRunningInput(id); }));
  client->cork(false);
  EXPECT_TRUE(eventually([&] { return service_->isRunningInput(id) && service_->pid(id) == ::getpid(); }));
  client.reset();
  EXPECT_TRUE(eventually([&] { return !listed(id); }));

  TestClient later("com.example.later");
  later.record(SoundServer::kMicrophone);
  EXPECT_TRUE(eventually([&] { return service_->isRunningInput(later.index()); }));
}

TEST_P(PulseAudioServiceTest, ALostServerListsNothingUntilANewOneAnswers) {
  TestClient before("com.example.before");
  EXPECT_TRUE(eventually([&] { return listed(before.index()); }));

  int seen = pictures_;
  server_->stop();
  // A round already under way when the server went (the server's own clients leaving start
  // one) may still bring a picture of what it listed; the loss brings the empty one.
  EXPECT_TRUE(eventually([&] { return pictures_ > seen && service_->processObjects().empty(); }));
  // Asked again, it finds no server and still lists nothing.
  EXPECT_TRUE(refreshed().empty());
  EXPECT_TRUE(refreshed().empty());

  server_->start();
  // A refresh connects again; the listener carries over to the new connection.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (refreshed().empty() && std::chrono::steady_clock::now() < deadline) {
  }
  EXPECT_FALSE(service_->processObjects().empty());
  TestClient after("com.example.after");
  EXPECT_TRUE(eventually([&] { return listed(after.index()); }));
}

// A client whose declaration changes while it captures, as one does that the server lists
// before the properties it sends right after connecting: what could not be established from
// the first declaration is established again from the new one.
TEST_P(PulseAudioServiceTest, AClientIsEstablishedAgainWhenItsDeclarationChanges) {
  // A client of this process on the test's own loop, declaring a pid that is not its own.
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_PROCESS_ID, "2147483647");
  pa_context* context = pa_context_new_with_proplist(loop_.api(), "redeclaring", properties);
  pa_proplist_free(properties);
  ASSERT_GE(pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr), 0);
  struct Release {
    pa_context* context;
    pa_stream* stream = nullptr;
    ~Release() {
      if (stream != nullptr) pa_stream_unref(stream);
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
  } release{context};
  ASSERT_TRUE(eventually([&] { return pa_context_get_state(context) == PA_CONTEXT_READY; }));
  const pa_sample_spec spec{PA_SAMPLE_S16LE, 44100, 2};
  release.stream = pa_stream_new(context, "record", &spec, nullptr);
  ASSERT_GE(pa_stream_connect_record(release.stream, SoundServer::kMicrophone, nullptr, PA_STREAM_NOFLAGS), 0);
  const AudioObjectId id = pa_context_get_index(context);

  EXPECT_TRUE(eventually([&] { return service_->isRunningInput(id); }));
  loop_.runUntil([] { return false; }, 200ms);
  EXPECT_EQ(service_->pid(id), std::nullopt);

  pa_proplist* update = pa_proplist_new();
  pa_proplist_sets(update, PA_PROP_APPLICATION_PROCESS_ID, std::to_string(::getpid()).c_str());
  pa_operation_unref(pa_context_proplist_update(context, PA_UPDATE_REPLACE, update, nullptr, nullptr));
  pa_proplist_free(update);
  EXPECT_TRUE(eventually([&] { return service_->pid(id) == ::getpid(); }));
}

// A server that takes no more requests (stopped, not gone) holds up nothing: the service
// waits for its answer as a source of the loop, so the loop's other sources keep running,
// and after the time limit the server counts as gone.
TEST_P(PulseAudioServiceTest, AServerThatDoesNotAnswerHoldsUpNoOtherSource) {
  TestClient client("com.example.call");
  client.record(SoundServer::kMicrophone);
  ASSERT_TRUE(eventually([&] { return service_->isRunningInput(client.index()); }));

  const pid_t serverPid = server_->protocolServerPid();
  ASSERT_EQ(::kill(serverPid, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{serverPid};

  int ticks = 0;
  LoopTimer other(loop_.api(), [&] { ++ticks; });
  other.start(10ms, 10ms);
  service_->refresh();
  // A round that the server answered before it stopped may still bring the client.
  EXPECT_TRUE(eventually([&] { return service_->processObjects().empty(); }));
  // A callback that waited for the server would have merged all these into one.
  EXPECT_GE(ticks, 20);
  other.stop();

  ::kill(serverPid, SIGCONT);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!service_->isRunningInput(client.index()) && std::chrono::steady_clock::now() < deadline) refreshed();
  EXPECT_TRUE(service_->isRunningInput(client.index()));
}

// The sockets that name the server are those its own processes listen on: the process that
// speaks the protocol, and on PipeWire also PipeWire's own, which holds the sound cards. While
// no server answers, they are the session's, where a server that starts will listen.
TEST_P(PulseAudioServiceTest, NamesTheSocketsThatTheServersProcessesListenOn) {
  const std::string runtime = server_->runtimeDir().string();
  const std::vector<std::string> session = {runtime + "/pulse/native", runtime + "/pipewire-0"};
  ASSERT_EQ(service_->serverSockets(), session);

  std::optional<std::vector<std::int32_t>> listening = readListeningProcesses(service_->serverSockets());
  ASSERT_TRUE(listening);
  EXPECT_TRUE(std::find(listening->begin(), listening->end(), server_->protocolServerPid()) != listening->end());
  const std::vector<pid_t> daemons = server_->daemonPids();
  for (std::int32_t pid : *listening) {
    EXPECT_TRUE(std::find(daemons.begin(), daemons.end(), pid) != daemons.end()) << pid << " is not the server's";
  }
  EXPECT_EQ(listening->size(), GetParam() == SoundServerKind::kPipeWire ? 2u : 1u);

  server_->stop();
  ASSERT_TRUE(eventually([&] { return service_->processObjects().empty(); }));
  EXPECT_EQ(service_->serverSockets(), session);
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(service_->serverSockets(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(SoundServers, PulseAudioServiceTest,
                         ::testing::Values(SoundServerKind::kPulseAudio, SoundServerKind::kPipeWire),
                         [](const auto& info) { return testing::nameOf(info.param); });

TEST(PulseAudioServiceWithoutServer, DoesNotConnectOrStartOne) {
  auto neverStarted = SoundServer::create(SoundServerKind::kPulseAudio);
  useServer(*neverStarted);
  PulseMainLoop loop;
  EXPECT_EQ(PulseAudioService::connect(loop), nullptr);
  // No server was spawned in its place.
  EXPECT_FALSE(std::filesystem::exists(neverStarted->runtimeDir() / "pulse" / "native"));
}

}  // namespace
}  // namespace mirelo
