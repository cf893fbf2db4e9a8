/*
 * Tests both ways a sandbox is recognised: sandboxOfPath against a table of bundle paths, then
 * sandboxOfThisProcess and detectSandbox against a temporary root folder, with the environment
 * read from a map the test refills between steps. Each step changes only the root folder or the
 * map, so each outcome follows from that one change.
 */
#include "platform/sandbox.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace mirelo::sandbox {
namespace {

namespace fs = std::filesystem;

TEST(Sandbox, TheFoldersOfFlatpakAndSnapAreKnownByTheirPath) {
  const struct {
    const char* bundle;
    const char* system;  // nullptr: no sandbox
    const char* name;
  } cases[] = {
      {"/var/lib/flatpak/app/org.example.Mirelo/x86_64/stable/active/files/Mirelo.app", "Flatpak",
       "org.example.Mirelo"},
      {"/home/ana/.local/share/flatpak/app/org.example.Mirelo/current/active/files/Mirelo.app", "Flatpak",
       "org.example.Mirelo"},
      {"/snap/mirelo/42/Mirelo.app", "Snap", "mirelo"},
      {"/snap/mirelo/current/opt/Mirelo.app", "Snap", "mirelo"},
      {"/var/lib/snapd/snap/mirelo/42/Mirelo.app", "Snap", "mirelo"},
      // Near misses: a user's own folders that happen to hold such a word.
      {"/home/ana/Applications/Mirelo.app", nullptr, nullptr},
      {"/home/ana/snap/Mirelo.app", nullptr, nullptr},
      {"/home/ana/flatpak/Mirelo.app", nullptr, nullptr},
      {"/opt/flatpak/apps/Mirelo.app", nullptr, nullptr},
      {"/snap", nullptr, nullptr},
      {"snap/mirelo/Mirelo.app", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  // The near misses fail on different rules: "/opt/flatpak/apps" has "apps", not "app";
  // "/home/ana/snap" starts with "home"; "snap/mirelo" is relative; "/snap" has one component.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle);
    const std::optional<Sandbox> found = sandboxOfPath(c.bundle);
    if (c.system == nullptr) {
      // The message is built only when the expectation fails, that is when a sandbox was found, so
      // found->system is then readable.
      EXPECT_FALSE(found.has_value()) << found->system;
      continue;
    }
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->system, c.system);
    EXPECT_EQ(found->name, c.name);
    EXPECT_EQ(found->evidence, c.bundle);
    // The command is the system's update command, a space and the name, e.g. "snap refresh
    // mirelo".
    EXPECT_EQ(found->updatedBy, std::string(found->system == "Flatpak" ? "flatpak update " : "snap refresh ") + c.name);
  }
}

TEST(Sandbox, AProcessInsideASandboxKnowsItFromItsRootOrItsEnvironment) {
  testing::TempDir root;
  std::map<std::string, std::string> environment;
  const ProcessView view{root.path().string(), [&](const char* name) -> const char* {
                           const auto found = environment.find(name);
                           return found == environment.end() ? nullptr : found->second.c_str();
                         }};
  // The fresh root has no ".flatpak-info" and the map is empty, so nothing is found, and the plain
  // home path gives nothing either.
  EXPECT_FALSE(sandboxOfThisProcess(view).has_value());
  EXPECT_FALSE(detectSandbox("/home/ana/Applications/Mirelo.app", view).has_value());

  // Snap's environment.
  environment = {{"SNAP", "/snap/mirelo/42"}, {"SNAP_NAME", "mirelo"}};
  // SNAP is not empty, so Snap is reported, with the evidence built as "SNAP=" followed by its
  // value.
  std::optional<Sandbox> found = sandboxOfThisProcess(view);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->system, "Snap");
  EXPECT_EQ(found->name, "mirelo");
  EXPECT_EQ(found->evidence, "SNAP=/snap/mirelo/42");

  // Flatpak's file at the root of the sandbox wins; a link or a folder of that name is no proof.
  environment = {{"FLATPAK_ID", "org.example.Mirelo"}};
  // The map now lacks SNAP, so once the Flatpak test fails, nothing else can report a sandbox;
  // lstat sees a folder here, not a regular file.
  fs::create_directory(root.path() / ".flatpak-info");
  EXPECT_FALSE(sandboxOfThisProcess(view).has_value());
  fs::remove(root.path() / ".flatpak-info");
  // lstat reports the link itself, which is not a regular file, so its target is never looked at.
  fs::create_symlink("/etc/hostname", root.path() / ".flatpak-info");
  EXPECT_FALSE(sandboxOfThisProcess(view).has_value());
  fs::remove(root.path() / ".flatpak-info");
  std::ofstream(root.path() / ".flatpak-info") << "[Application]\nname=org.example.Mirelo\n";
  // The name comes from FLATPAK_ID, not from the file's content, and the process check runs before
  // the path check.
  found = detectSandbox("/home/ana/Applications/Mirelo.app", view);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->system, "Flatpak");
  EXPECT_EQ(found->name, "org.example.Mirelo");
  EXPECT_EQ(found->evidence, (root.path() / ".flatpak-info").string());
  EXPECT_EQ(found->updatedBy, "flatpak update org.example.Mirelo");
}

}  // namespace
}  // namespace mirelo::sandbox
