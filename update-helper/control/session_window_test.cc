// The window of a real session whose new version cannot start, on a real X server and read
// back by OCR: what the user sees while the previous version is put back, and that the window
// stays until the previous version has started and then closes.

// GoogleTest before Xlib, whose macros (None, Bool, Status) would rename GoogleTest's own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_support.h"
#include "testing/x_server.h"
#include "update-helper/control/session_fixture.h"

namespace mirelo {
namespace {

using namespace session_testing;
using namespace std::chrono_literals;

// What OCR reads of `window` now, as one line; empty when no screenshot could be taken.
std::string readWindow(const testing::XServer& server, Window window, const fs::path& png) {
  const auto shot = testing::runProcess({"/usr/bin/import", "-display", server.display(), "-window",
                                         std::to_string(window), png.string()});
  return shot.exitCode == 0 ? testing::readText(png) : "";
}

bool holdsAll(const std::string& text, const std::vector<std::string>& wanted) {
  for (const std::string& part : wanted) {
    if (text.find(part) == std::string::npos) return false;
  }
  return true;
}

class RollbackWindow : public Session {};

// The new version ends at once without confirming. During the grace and the rollback the
// window says that it did not start and that the previous version is being put back; once
// the previous version has started it says that it is back, and only then does it close,
// with the session ending as every rollback does.
TEST_F(RollbackWindow, SaysWhatFailedAndStaysUntilThePreviousVersionRuns) {
  if (auto missing = testing::XServer::missingProgram()) GTEST_SKIP() << *missing;
  if (::access("/usr/bin/tesseract", X_OK) != 0) GTEST_SKIP() << "tesseract is not installed";
  testing::XServer server(testing::WindowManager::kIceWM);
  const fs::path folder = fs::path(MIRELO_BUILD_DIR) / "test-artifacts";
  fs::create_directories(folder);

  archive_ = makeArchive("2.0.0", {"--fails-to-start"});
  writeRequest(request(false).dump());
  startSession(false, {"DISPLAY=" + server.display(), "WAYLAND_DISPLAY=", "MIRELO_SESSION_GRACE_MS_FOR_TESTING=4000",
                      windowedSanitizerOptions()});
  const auto window = testing::waitForClientWindow(server.connection(), helper_->pid(), 20);
  ASSERT_TRUE(window) << "the session shows no window";
  waitReady();
  writePhase("installing");
  quitApplication();
  ASSERT_TRUE(waitUntil([&] { return startedLog().rfind("2.0.0\n", 0) == 0; })) << failureText();

  std::string text;
  const auto shows = [&](const std::string& png, const std::vector<std::string>& wanted) {
    return waitUntil([&] {
      text = readWindow(server, *window, folder / png);
      return holdsAll(text, wanted);
    });
  };
  EXPECT_TRUE(shows("session-rolling-back.png",
                    {"The new version did not start", "Putting back the previous version of Mirelo"}))
      << "OCR read: " << text;
  EXPECT_EQ(startedLog(), "2.0.0\n") << "the previous version started before the window said it comes back";

  ASSERT_TRUE(waitUntil([&] { return startedLog() == "2.0.0\n1.0.0\n"; })) << startedLog();
  // The previous version runs, and the window is still there to say so.
  EXPECT_TRUE(shows("session-rolled-back.png", {"The previous version is back", "Mirelo is opening again."}))
      << "OCR read: " << text;
  EXPECT_FALSE(finished()) << "the window closed before the user could read it";

  EXPECT_EQ(exitCode(20), 0);
  EXPECT_FALSE(testing::waitForClientWindow(server.connection(), helper_->pid(), 0.5)) << "the window stayed";
  expectInstalled("1.0.0");
  EXPECT_EQ(failure(), (json{{"stage", "awaiting-startup"}, {"reason", "Updated application did not start"}}));
  expectOneEvent("update-rolled-back", "awaiting-startup", "updated-application-did-not-start");
  EXPECT_TRUE(stagingFolders(applications_).empty());
  EXPECT_EQ(probe(session_), 1);
  EXPECT_EQ(helperErrorOutput(), "");
}

}  // namespace
}  // namespace mirelo
