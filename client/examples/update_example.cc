// A whole update through the client library, as a desktop application does it. Built with
// the project and, by the consumer test, against the installed library alone:
//
//   c++ -std=c++20 update_example.cc $(pkg-config --cflags --libs mirelo-update-client)
//
//   update_example HELPER PARENT EXECUTABLE update ARCHIVE VERSION
//       prepares ARCHIVE in the background, starts the session, announces the installation
//       and quits, as the running application does once the user agrees;
//   update_example HELPER PARENT EXECUTABLE update-at-quit ARCHIVE VERSION
//       the same when the user quits for the day: the session installs the update as the
//       application quits, with no window and no relaunch;
//   update_example HELPER PARENT EXECUTABLE confirm VERSION
//       what the application does first at every start: the relaunched version confirms
//       its session, the next start after an install at quit confirms that one.
//   update_example HELPER PARENT EXECUTABLE go-back
//       goes back to the version installed before the last update, when that update was
//       installed with keepPrevious; run it while the application is not running.
//
// HELPER is the installed mirelo-update-helper (an application ships it in its own private
// folder and finds it relative to its own executable); PARENT the folder of the work
// directories, on the volume of the installed application; EXECUTABLE the running
// application's Contents/MacOS/<name> inside its bundle.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>

#include <mirelo/client_error.h>
#include <mirelo/update_client.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using mirelo::client::GoBackOutcome;
using mirelo::client::InstallOutcome;
using mirelo::client::PrepareOutcome;
using mirelo::client::UpdateClient;

int update(const UpdateClient& client, const fs::path& executable, const fs::path& archive, const std::string& version,
           bool atQuit) {
  // Fails at once, naming the folder, when this installation cannot be updated at all.
  client.setUp(executable);

  // The preparation blocks for seconds to minutes: an application runs it on a worker thread
  // (as here) and keeps its user interface responsive.
  const fs::path job = client.createWorkDirectory("prepare");
  PrepareOutcome prepared;
  std::thread worker([&] { prepared = client.prepare(job, {archive, executable, version, "example-" + version}); });
  worker.join();
  if (prepared.kind != PrepareOutcome::Kind::kPrepared) {
    const auto& failure = prepared.failure;
    // failure->code is what to act on (FailureCode::kNoSpace: free some space and try again;
    // kInvalidArchive: download again; ...); the texts are for people.
    std::fprintf(stderr, "The update was not prepared (%s): %s%s%s\n", failure ? failure->codeName.c_str() : "-",
                 failure ? failure->reason.c_str() : "no reason recorded", failure && !failure->detail.empty() ? ": " : "",
                 failure ? failure->detail.c_str() : "");
    return 1;
  }

  // Later, when the user agrees: a session in a second work directory adopts the prepared
  // update. Once it is ready the application announces the installation and quits; the
  // session waits for this process to end, swaps the bundles and relaunches the new version.
  // An application that offers to go back sets keepPrevious in the request: once the new
  // version confirms its start, the version it replaced is kept for goBack(). At quit it
  // relaunches nothing and shows no window: the new version confirms at its next start.
  const fs::path session = client.createWorkDirectory("install");
  mirelo::client::InstallRequest request{archive, executable, version, ::getpid(), job};
  request.atQuit = atQuit;
  InstallOutcome started = client.install(session, request, 10min);
  if (started.kind != InstallOutcome::Kind::kReady) {
    std::fprintf(stderr, "The update session did not start: %s\n",
                 started.failure ? started.failure->reason.c_str() : "busy, cancelled or timed out");
    return 1;
  }
  started.session->announceInstalling();
  std::printf("%s\n", started.session->directory().c_str());
  return 0;  // quit at once: the session is waiting for this process to end
}

int confirm(const UpdateClient& client, const fs::path& executable, const std::string& version) {
  // At every start. The version that a session relaunched confirms to that session, which
  // otherwise puts the previous version back or gives up after 300 seconds. After an install
  // at quit no session waits any more: the call confirms the ended session that installed
  // this version, and the previous version goes unless the install kept it for going back.
  if (client.confirmStartup(executable, version)) {
    std::printf("confirmed the update to %s\n", version.c_str());
  } else {
    std::printf("no update to %s waits for its start\n", version.c_str());
  }
  client.clean();
  return 0;
}

int goBack(const UpdateClient& client, const fs::path& executable) {
  const GoBackOutcome back = client.goBack(executable);
  switch (back.kind) {
    case GoBackOutcome::Kind::kWentBack:
      std::printf("The previous version is installed again\n");
      return 0;
    case GoBackOutcome::Kind::kNothing:
      std::fprintf(stderr, "No previous version was kept\n");
      return 1;
    case GoBackOutcome::Kind::kBusy:
      std::fprintf(stderr, "An update is running; try again once it has ended\n");
      return 1;
    case GoBackOutcome::Kind::kFailed:
      // failure->code: kStillRunning (quit the application first), kInstalledChanged
      // (another version was installed since), kPreviousChanged (the kept copy is damaged).
      std::fprintf(stderr, "Nothing was changed (%s): %s\n", back.failure ? back.failure->codeName.c_str() : "-",
                   back.failure ? back.failure->reason.c_str() : "no reason recorded");
      return 1;
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 4 ? argv[4] : "";
  const bool updating = (command == "update" || command == "update-at-quit") && argc == 7;
  if (!(updating || (command == "confirm" && argc == 6) || (command == "go-back" && argc == 5))) {
    std::fprintf(stderr,
                 "usage: update_example HELPER PARENT EXECUTABLE update|update-at-quit ARCHIVE VERSION\n"
                 "       update_example HELPER PARENT EXECUTABLE confirm VERSION\n"
                 "       update_example HELPER PARENT EXECUTABLE go-back\n");
    return 2;
  }
  try {
    const UpdateClient client(argv[1], argv[2]);
    if (command == "go-back") return goBack(client, argv[3]);
    return updating ? update(client, argv[3], argv[5], argv[6], command == "update-at-quit")
                    : confirm(client, argv[3], argv[5]);
  } catch (const mirelo::client::ClientError& error) {
    std::fprintf(stderr, "%s\n", error.what());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
  }
  return 1;
}
