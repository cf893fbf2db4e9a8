/*
 * Builds the test machine's files with the built mirelo-sample-app tool, each step run through
 * mustRun so that a failing tool throws and stops the test. setUp must run first: it makes the
 * developer key and folders, then installs a bundle into the applications folder.
 */
#include "testing/test_machine.h"

#include "testing/bundle_fixture.h"

namespace mirelo::testing {

namespace fs = std::filesystem;

void TestMachine::setUp(const SampleApp& installed) {
  // The key comes first because makeBundle signs with key() whenever app.key is empty.
  makeSigningKey(key());
  fs::create_directories(applications());
  fs::create_directories(downloads());
  makeBundle(applications(), installed);
}

fs::path TestMachine::makeKey(const std::string& name) const { return makeSigningKey(root() / name); }

void TestMachine::makeBundle(const fs::path& out, const SampleApp& app) const {
  std::vector<std::string> argv = {tool("mirelo-sample-app"), "bundle", "--identifier", app.identifier, "--version",
                                   app.version, "--files", std::to_string(app.files), "--bytes",
                                   std::to_string(app.bytes), "--key", (app.key.empty() ? key() : app.key).string()};
  argv.insert(argv.end(), app.options.begin(), app.options.end());
  argv.push_back(out.string());
  mustRun(argv);
}

fs::path TestMachine::makeArchive(const SampleApp& app, const std::string& name) const {
  TempDir scratch;
  // The bundle is built in a scratch folder removed on return, so only the archive of its
  // Mirelo.app remains, in the downloads folder.
  makeBundle(scratch.path(), app);
  const fs::path archive = downloads() / name;
  mustRun({tool("mirelo-sample-app"), "archive", (scratch / "Mirelo.app").string(), archive.string()});
  return archive;
}

}  // namespace mirelo::testing
