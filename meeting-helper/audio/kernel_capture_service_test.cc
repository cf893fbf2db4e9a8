// The kernel's capture substreams as an audio service, read from /proc trees that were
// recorded inside a virtual machine with real sound drivers (testdata/recorded-asound).

#include "meeting-helper/audio/kernel_capture_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "meeting-helper/audio/in_memory_audio_service.h"
#include "meeting-helper/audio/merged_audio_service.h"
#include "platform/sound_cards.h"
#include "testing/test_support.h"

namespace mirelo {
namespace {

namespace fs = std::filesystem;

// The pids that the recorded trees show (see testdata/recorded-asound/README.md).
constexpr std::int32_t kPlainRecorder = 189;
constexpr std::int32_t kSandboxedRecorder = 244;
constexpr std::int32_t kSoundServer = 328;

fs::path recorded(const std::string& name) {
  return testing::sourceDir() / "meeting-helper/audio/testdata/recorded-asound" / name;
}

// A copy of a recorded tree that a test may change.
fs::path copyOf(const std::string& name, const testing::TempDir& dir) {
  fs::path copy = dir / name;
  fs::copy(recorded(name), copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  return copy;
}

// The name of the descriptor of `pid` in `tree` that is the capture node of card 0, device 0.
std::string captureDescriptor(const fs::path& tree, std::int32_t pid) {
  for (const auto& entry : fs::directory_iterator(tree / "proc" / std::to_string(pid) / "fd")) {
    if (fs::read_symlink(entry.path()) == "/dev/snd/pcmC0D0c") return entry.path().filename().string();
  }
  return "";
}

using Listed = std::vector<std::pair<std::int32_t, std::string>>;

Listed listed(AudioService& service) {
  Listed result;
  for (AudioObjectId object : service.processObjects()) {
    EXPECT_TRUE(service.isRunningInput(object));
    result.emplace_back(service.pid(object).value_or(-1), service.bundleID(object));
  }
  return result;
}

TEST(ReadCaptureSubstreams, ReadsEveryCaptureSubstreamOfEveryCardAndNoPlayback) {
  auto substreams = readCaptureSubstreams(recorded("capture-plain").string());
  ASSERT_TRUE(substreams);
  // Card 0 (dummy): one capture device; card 1 (loopback): two; two substreams each.
  std::vector<std::tuple<int, int, int>> where;
  for (const auto& s : *substreams) where.emplace_back(s.card, s.device, s.substream);
  EXPECT_EQ(where, (std::vector<std::tuple<int, int, int>>{
                       {0, 0, 0}, {0, 0, 1}, {1, 0, 0}, {1, 0, 1}, {1, 1, 0}, {1, 1, 1}}));
  CaptureSubstream running{0, 0, 0, true, kPlainRecorder};
  EXPECT_EQ(substreams->front(), running);
  for (size_t i = 1; i < substreams->size(); ++i) {
    EXPECT_FALSE((*substreams)[i].running);
    EXPECT_FALSE((*substreams)[i].ownerPid);
  }

  // While a playback stream runs, its capture side reads as closed.
  for (const char* tree : {"playback", "loopback-playback"}) {
    SCOPED_TRACE(tree);
    auto quiet = readCaptureSubstreams(recorded(tree).string());
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->size(), 6u);
    for (const auto& s : *quiet) EXPECT_FALSE(s.running || s.ownerPid);
  }
}

TEST(ParseSubstreamStatus, TakesTheStateAndTheOwner) {
  struct Case {
    const char* text;
    bool running;
    std::optional<std::int32_t> owner;
  };
  const Case cases[] = {
      {"closed\n", false, std::nullopt},
      {"state: RUNNING\nowner_pid   : 106\ntrigger_time: 4.02\n-----\nhw_ptr      : 97731\n", true, 106},
      {"state: SETUP\nowner_pid   : 77\n", false, 77},
      {"state: PREPARED\r\nowner_pid\t: 9\r\n", false, 9},
      {"state: RUNNINGX\nowner_pid : 5\n", false, 5},
      {"state: RUNNING\nowner_pid : 0\n", true, std::nullopt},
      {"state: RUNNING\nowner_pid : -3\n", true, std::nullopt},
      {"state: RUNNING\nowner_pid : 12abc\n", true, std::nullopt},
      {"state: RUNNING\nowner_pid : 99999999999\n", true, std::nullopt},
      {"state: RUNNING", true, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CaptureSubstream parsed;
    parsed.running = !c.running;
    parsed.ownerPid = 1;
    parseSubstreamStatus(c.text, parsed);
    EXPECT_EQ(parsed.running, c.running);
    EXPECT_EQ(parsed.ownerPid, c.owner);
  }
}

TEST(KernelCaptureService, ListsTheProcessesThatCaptureInEachRecordedTree) {
  struct Case {
    const char* tree;
    Listed expected;
  };
  const Case cases[] = {
      {"idle", {}},
      {"capture-plain", {{kPlainRecorder, ""}}},
      // Under its pid on the host, named by its sandbox.
      {"capture-sandboxed", {{kSandboxedRecorder, "org.example.Sandboxed"}}},
      {"playback", {}},
      {"loopback-playback", {}},
      // Without a sound server to leave it to, a server is a process like any other.
      {"capture-server", {{kSoundServer, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tree);
    auto service = KernelCaptureService::open(recorded(c.tree).string());
    ASSERT_TRUE(service);
    EXPECT_EQ(listed(*service), c.expected);
  }
}

// The owner that the kernel names is believed only while that process holds the capture
// node of that very device: a pid that was reused, or a process that holds another node,
// is not listed.
TEST(KernelCaptureService, AnOwnerWithoutTheDevicesDescriptorIsNotListed) {
  const fs::path fd = fs::path("proc") / std::to_string(kPlainRecorder) / "fd";
  struct Case {
    const char* name;
    const char* target;  // the recorder's descriptor of /dev/snd/pcmC0D0c instead; none: removed
    bool removeFolder = false;
  };
  const Case cases[] = {
      {"the descriptor is gone (a new process has the pid)", nullptr},
      {"the playback node of the device", "/dev/snd/pcmC0D0p"},
      {"the capture node of another device", "/dev/snd/pcmC0D1c"},
      {"the capture node of another card", "/dev/snd/pcmC1D0c"},
      {"a file named like it elsewhere", "/tmp/dev/snd/pcmC0D0c"},
      {"no descriptors to read", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    fs::path tree = copyOf("capture-plain", dir);
    const std::string node = captureDescriptor(tree, kPlainRecorder);
    ASSERT_NE(node, "");
    fs::remove(tree / fd / node);
    if (c.target) fs::create_symlink(c.target, tree / fd / node);
    if (c.removeFolder) fs::remove_all(tree / fd);
    auto service = KernelCaptureService::open(tree.string());
    ASSERT_TRUE(service);
    EXPECT_EQ(listed(*service), Listed{});
  }
}

// Where the tree has the device node itself, as this machine's /dev does, a descriptor is
// the node when it is the same character device, whatever the process's own path to it.
// Links stand in for both here: /dev/null plays the capture node, /dev/zero another device.
TEST(KernelCaptureService, WithTheNodeAtHandTheDescriptorMustBeThatDevice) {
  struct Case {
    const char* name;
    const char* descriptor;  // where the owner's descriptor leads, below the tree
    const char* device;
    bool listed;
  };
  const Case cases[] = {
      {"the node under its own name", "dev/snd/pcmC0D0c", "/dev/null", true},
      {"the node where a sandbox put its /dev", "sandbox/dev/snd/pcmC0D0c", "/dev/null", true},
      {"another device under the node's name", "sandbox/dev/snd/pcmC0D0c", "/dev/zero", false},
      {"the node under another name", "sandbox/dev/snd/pcmC0D0p", "/dev/null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    fs::path tree = copyOf("capture-plain", dir);
    fs::create_directories(tree / "dev/snd");
    fs::create_symlink("/dev/null", tree / "dev/snd/pcmC0D0c");
    fs::path held = tree / c.descriptor;
    if (!fs::exists(fs::symlink_status(held))) {
      fs::create_directories(held.parent_path());
      fs::create_symlink(c.device, held);
    }
    const fs::path fd = tree / "proc" / std::to_string(kPlainRecorder) / "fd";
    const std::string node = captureDescriptor(tree, kPlainRecorder);
    ASSERT_NE(node, "");
    fs::remove(fd / node);
    fs::create_symlink(held, fd / node);
    auto service = KernelCaptureService::open(tree.string());
    ASSERT_TRUE(service);
    EXPECT_EQ(listed(*service), c.listed ? (Listed{{kPlainRecorder, ""}}) : Listed{});
  }
}

// A capture that a sound server runs for its clients is reported through the server.
TEST(KernelCaptureService, LeavesTheSoundServersOwnCaptureToTheServer) {
  const std::vector<std::string> sockets = {"/run/user/0/pulse/native", "/run/user/0/pipewire-0"};
  std::vector<std::string> serverSockets;
  int asked = 0;
  auto service = KernelCaptureService::open(
      recorded("capture-server").string(), [&] { return serverSockets; },
      [&](const std::vector<std::string>& wanted) {
        EXPECT_EQ(wanted, sockets);
        ++asked;
        return std::optional<std::vector<std::int32_t>>(std::vector<std::int32_t>{1, kSoundServer});
      });
  ASSERT_TRUE(service);
  // With no server to name, whoever holds the card is listed.
  EXPECT_EQ(listed(*service), (Listed{{kSoundServer, ""}}));
  EXPECT_EQ(asked, 0);

  serverSockets = sockets;
  service->refresh();
  EXPECT_EQ(listed(*service), Listed{});
  // Asked once while the owners and the server's sockets stay the same.
  service->refresh();
  EXPECT_EQ(listed(*service), Listed{});
  EXPECT_EQ(asked, 1);

  // A server that cannot be asked hides nothing, and is asked again on the next refresh.
  int unanswered = 0;
  auto failing = KernelCaptureService::open(
      recorded("capture-server").string(), [&] { return sockets; },
      [&](const std::vector<std::string>&) {
        ++unanswered;
        return std::optional<std::vector<std::int32_t>>();
      });
  ASSERT_TRUE(failing);
  failing->refresh();
  EXPECT_EQ(listed(*failing), (Listed{{kSoundServer, ""}}));
  EXPECT_EQ(unanswered, 2);

  // Another process that captures beside the server is still listed.
  auto other = KernelCaptureService::open(
      recorded("capture-plain").string(), [&] { return sockets; },
      [&](const std::vector<std::string>&) {
        return std::optional<std::vector<std::int32_t>>(std::vector<std::int32_t>{kSoundServer});
      });
  ASSERT_TRUE(other);
  EXPECT_EQ(listed(*other), (Listed{{kPlainRecorder, ""}}));
}

TEST(KernelCaptureService, IsNothingWithoutReadableSoundCards) {
  testing::TempDir dir;
  // No /proc/asound at all, and one that is a link to a real tree: never followed.
  fs::create_directories(dir / "linked" / "proc");
  fs::create_directory_symlink(recorded("capture-plain") / "proc" / "asound", dir / "linked" / "proc" / "asound");
  for (const fs::path& root : {dir / "empty", dir / "linked"}) {
    SCOPED_TRACE(root);
    EXPECT_FALSE(readCaptureSubstreams(root.string()));
    EXPECT_FALSE(KernelCaptureService::open(root.string()));
  }
}

TEST(KernelCaptureService, EachRefreshTakesANewPictureAndRunsTheListeners) {
  testing::TempDir dir;
  fs::path tree = copyOf("capture-plain", dir);
  auto service = KernelCaptureService::open(tree.string());
  ASSERT_TRUE(service);
  int calls = 0;
  EXPECT_TRUE(service->addProcessListListener([&] { ++calls; }));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(listed(*service), (Listed{{kPlainRecorder, ""}}));

  // The recorder stops: the substream closes.
  fs::path status = tree / "proc/asound/card0/pcm0c/sub0/status";
  fs::remove(status);
  testing::writeFile(status, "closed\n");
  service->refresh();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(listed(*service), Listed{});
  // An id of the old picture reads as unreadable.
  EXPECT_FALSE(service->isRunningInput(0));
  EXPECT_FALSE(service->pid(0));
  EXPECT_EQ(service->bundleID(0), "");

  // The sound modules go away: an empty picture, still with the listeners run.
  fs::remove_all(tree / "proc/asound");
  service->refresh();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(listed(*service), Listed{});
}

TEST(KernelCaptureService, OneProcessCapturingFromTwoDevicesIsListedOnce) {
  testing::TempDir dir;
  fs::path tree = copyOf("capture-plain", dir);
  // The recorder also captures from the loopback card's first capture device.
  fs::path status = tree / "proc/asound/card1/pcm0c/sub1/status";
  fs::remove(status);
  testing::writeFile(status, "state: RUNNING\nowner_pid   : " + std::to_string(kPlainRecorder) + "\n");
  fs::create_symlink("/dev/snd/pcmC1D0c", tree / "proc" / std::to_string(kPlainRecorder) / "fd" / "60");
  auto service = KernelCaptureService::open(tree.string());
  ASSERT_TRUE(service);
  EXPECT_EQ(listed(*service), (Listed{{kPlainRecorder, ""}}));
}

// The sound server's picture and the kernel's in one: a process that both list as capturing
// is listed once, by the server.
TEST(MergedAudioService, ListsEveryPartAndEachCapturingPidOnce) {
  using P = InMemoryAudioService::Process;
  InMemoryAudioService server, kernel;
  server.setProcesses({{7, P{true, 300, "com.example.call"}}, {8, P{false, 200, "com.example.idle"}},
                       {9, P{true, std::nullopt, "com.example.nopid"}}});
  kernel.setProcesses({{0, P{true, 300, ""}}, {1, P{true, 200, ""}}, {2, P{true, 100, ""}}});
  MergedAudioService merged({&server, &kernel});
  int calls = 0;
  EXPECT_TRUE(merged.addProcessListListener([&] { ++calls; }));

  std::vector<std::tuple<bool, std::optional<std::int32_t>, std::string>> got;
  for (AudioObjectId object : merged.processObjects()) {
    got.emplace_back(merged.isRunningInput(object), merged.pid(object), merged.bundleID(object));
  }
  using T = decltype(got)::value_type;
  EXPECT_EQ(got, (decltype(got){T{true, 300, "com.example.call"}, T{false, 200, "com.example.idle"},
                                T{true, std::nullopt, "com.example.nopid"}, T{true, 200, ""}, T{true, 100, ""}}));
  EXPECT_FALSE(merged.pid(5));

  kernel.processListChanged();
  server.processListChanged();
  EXPECT_EQ(calls, 2);
  merged.refresh();
  EXPECT_EQ(calls, 4);
}

}  // namespace
}  // namespace mirelo
