// Black-box tests of mirelo-bundle: a bundle made from a folder of files is one that the real
// helper prepares as an update, and files that cannot make one are refused, leaving nothing.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace mirelo {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

constexpr char kIdentifier[] = "com.example.notes";

ProcessResult run(const std::string& program, std::vector<std::string> args) {
  args.insert(args.begin(), testing::tool(program));
  return testing::runProcess(args);
}

class BundleToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(run("mirelo-codesign", {"keygen", key_.string()}).exitCode, 0);
  }

  // A program's files as a build leaves them: the program, resources in folders, a link
  // between two of them.
  fs::path files(const std::string& version) const {
    const fs::path folder = dir_ / ("files-" + version);
    fs::create_directories(folder / "share/icons");
    writeFile(folder / "Notes", "#!/bin/sh\necho notes " + version + "\n");
    fs::permissions(folder / "Notes", fs::perms(0755));
    writeFile(folder / "share/icons/notes.svg", "<svg/>");
    writeFile(folder / "share/notes.conf", "version=" + version + "\n");
    fs::create_symlink("share/notes.conf", folder / "notes.conf");
    return folder;
  }

  ProcessResult bundle(const std::string& version, const fs::path& from, const fs::path& out) const {
    return run("mirelo-bundle", {"create", "--identifier", kIdentifier, "--version", version, "--executable", "Notes", "--key",
                                 key_.string(), from.string(), out.string()});
  }

  TempDir dir_;
  fs::path key_ = dir_ / "developer.pem";
};

TEST_F(BundleToolTest, MakesASignedBundleThatTheHelperPreparesAsAnUpdate) {
  const fs::path applications = dir_ / "Applications";
  const ProcessResult first = bundle("1.0.0", files("1.0.0"), applications);
  ASSERT_EQ(first.exitCode, 0) << first.err;
  const fs::path app = applications / "Notes.app";
  EXPECT_EQ(first.out, app.string() + "\n");

  // The layout: the program in MacOS, the rest in Resources as it lay, links kept.
  EXPECT_EQ(readFile(app / "Contents/MacOS/Notes"), "#!/bin/sh\necho notes 1.0.0\n");
  EXPECT_NE(fs::status(app / "Contents/MacOS/Notes").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(readFile(app / "Contents/Resources/share/icons/notes.svg"), "<svg/>");
  EXPECT_EQ(fs::read_symlink(app / "Contents/Resources/notes.conf"), "share/notes.conf");
  const std::string plist = readFile(app / "Contents/Info.plist");
  for (const std::string& part : {std::string("<key>CFBundleIdentifier</key>\n\t<string>") + kIdentifier,
                                  std::string("<key>CFBundleShortVersionString</key>\n\t<string>1.0.0"),
                                  std::string("<key>CFBundleExecutable</key>\n\t<string>Notes")}) {
    EXPECT_NE(plist.find(part), std::string::npos) << plist;
  }
  const ProcessResult verified = run("mirelo-codesign", {"verify", "--strict", "--nested", app.string()});
  EXPECT_EQ(verified.exitCode, 0) << verified.err;

  // Its next version, zipped, is an update that the real helper prepares over it.
  const ProcessResult second = bundle("1.1.0", files("1.1.0"), dir_ / "build");
  ASSERT_EQ(second.exitCode, 0) << second.err;
  const fs::path archive = dir_ / "Notes-1.1.0.zip";
  ASSERT_EQ(testing::runShell("cd '" + (dir_ / "build").string() + "' && zip -qry '" + archive.string() + "' Notes.app")
                .exitCode,
            0);
  const std::string parent = (applications / ".updates").string();
  const std::string executable = (app / "Contents/MacOS/Notes").string();
  const std::vector<std::string> client = {"--helper", testing::tool("mirelo-update-helper"), "--parent", parent};
  auto withClient = [&](std::vector<std::string> words) {
    words.insert(words.begin(), client.begin(), client.end());
    return run("mirelo-update-client", words);
  };
  const ProcessResult setUp = withClient({"setup", "--executable", executable});
  ASSERT_EQ(setUp.exitCode, 0) << setUp.out << setUp.err;
  const ProcessResult job = withClient({"new-job", "prepare"});
  ASSERT_EQ(job.exitCode, 0) << job.err;
  const std::string directory = job.out.substr(0, job.out.find('\n'));
  const ProcessResult prepared = withClient({"prepare", directory, "--archive", archive.string(), "--executable",
                                             executable, "--version", "1.1.0", "--tag", "stable-1.1.0"});
  EXPECT_EQ(prepared.exitCode, 0) << prepared.out << prepared.err;
}

TEST_F(BundleToolTest, FilesThatCannotMakeABundleAreRefusedAndLeaveNothing) {
  const fs::path good = files("1.0.0");
  const fs::path notExecutable = dir_ / "not-executable";
  fs::create_directories(notExecutable);
  writeFile(notExecutable / "Notes", "#!/bin/sh\n");
  fs::permissions(notExecutable / "Notes", fs::perms(0644));
  const fs::path leaking = dir_ / "leaking";
  fs::copy(good, leaking, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::create_symlink("../../../../secrets", leaking / "share/secrets");
  const fs::path taken = dir_ / "taken";
  fs::create_directories(taken / "Notes.app");

  const struct {
    const char* name;
    std::vector<std::string> args;  // FILES and OUTDIR follow
    fs::path from;
    fs::path out;
    int exitCode;
    std::string says;
  } cases[] = {
      {"no such program", {"--executable", "Missing"}, good, dir_ / "out-1", 1, "Missing is not a file"},
      {"a program that is not executable", {"--executable", "Notes"}, notExecutable, dir_ / "out-2", 1,
       "is not executable (chmod +x)"},
      {"a link that leads out of the bundle", {"--executable", "Notes"}, leaking, dir_ / "out-3", 1, "secrets"},
      {"a bundle that exists", {"--executable", "Notes"}, good, taken, 1, "Notes.app exists already"},
      {"a version that cannot be ordered", {"--executable", "Notes", "--version", "1.0.0.0.0"}, good, dir_ / "out-4", 2,
       "--version needs 1 to 4 numbers"},
      {"an identifier with a space", {"--executable", "Notes", "--identifier", "com.example notes"}, good,
       dir_ / "out-5", 2, "--identifier needs a reverse-DNS name"},
      {"a name with a slash", {"--executable", "bin/Notes"}, good, dir_ / "out-6", 2, "--executable needs a plain file name"},
      {"no key", {"--executable", "Notes", "--key", (dir_ / "absent.pem").string()}, good, dir_ / "out-7", 1,
       "absent.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"create", "--identifier", kIdentifier, "--version", "1.0.0", "--key", key_.string()};
    // Later options win: a case's own --version, --identifier or --key replaces the default.
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(c.from.string());
    args.push_back(c.out.string());
    const ProcessResult result = run("mirelo-bundle", args);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
    if (c.out != taken) {
      EXPECT_TRUE(!fs::exists(c.out) || fs::is_empty(c.out)) << "left behind";
    }
  }
  EXPECT_TRUE(fs::is_empty(taken / "Notes.app"));
}

}  // namespace
}  // namespace mirelo
