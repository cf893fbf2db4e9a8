// mirelo-delta: makes delta updates between two signed application bundles and shows them.
//
//   mirelo-delta create BASE.app NEW.app DELTA.zip
//   mirelo-delta show DELTA.zip
//
// Exit status 0 on success; 1 when a command fails (the reason on standard error); 2 for a
// malformed command line. `create` refuses a NEW.app whose version is not above BASE.app's:
// every installed copy refuses to go to it, since versions only go up.

#include <cstdio>
#include <exception>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "contract/version.h"
#include "platform/command_line.h"
#include "platform/install_failure.h"
#include "platform/property_list.h"
#include "tools/delta/delta_writer.h"

namespace {

using namespace mirelo;

constexpr char kUsage[] =
    "usage: mirelo-delta create BASE.app NEW.app DELTA.zip\n"
    "       mirelo-delta show DELTA.zip";

int fail(const std::string& reason) {
  std::fprintf(stderr, "mirelo-delta: %s\n", reason.c_str());
  return 1;
}

void print(const delta::DeltaSummary& summary) {
  const delta::DeltaManifest& manifest = summary.manifest;
  std::printf("bundle=%s\nbase=%s\ntarget=%s\n", manifest.bundle.c_str(), manifest.base.c_str(),
              manifest.target.c_str());
  std::printf("items=%zu\nfolders=%llu\nlinks=%llu\nunchanged=%llu\npatched=%llu\nnew=%llu\n", manifest.items.size(),
              static_cast<unsigned long long>(summary.folders), static_cast<unsigned long long>(summary.links),
              static_cast<unsigned long long>(summary.unchanged), static_cast<unsigned long long>(summary.patched),
              static_cast<unsigned long long>(summary.added));
  std::printf("patched-zstd=%llu\npatched-suffix=%llu\n",
              static_cast<unsigned long long>(summary.patched - summary.suffixPatched),
              static_cast<unsigned long long>(summary.suffixPatched));
  std::printf("new-bytes=%llu\npayload-bytes=%llu\nmanifest-bytes=%llu\ndelta-bytes=%llu\n",
              static_cast<unsigned long long>(summary.newBytes), static_cast<unsigned long long>(summary.payloadBytes),
              static_cast<unsigned long long>(summary.manifestBytes),
              static_cast<unsigned long long>(summary.archiveBytes));
}

// The words after the command, exactly `count` of them, none an option.
const std::vector<std::string>& operands(const std::vector<std::string>& args, size_t count, const char* what) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i].rfind("-", 0) == 0) throw InstallFailure::usage("unknown option " + args[i]);
  }
  if (args.size() < count + 1) throw InstallFailure::usage(args[0] + " needs " + what);
  if (args.size() > count + 1) throw InstallFailure::usage(args[0] + " takes only " + what + ", not also " + args[count + 1]);
  return args;
}

// The release version of a bundle, when its Info.plist names one (the signing check of
// createDelta refuses a bundle without a readable Info.plist on its own).
std::optional<std::string> shortVersionOf(const std::string& bundle) {
  const std::optional<PropertyListDictionary> info = PropertyListDictionary::readBundleInfo(bundle);
  return info ? info->string("CFBundleShortVersionString") : std::nullopt;
}

void requireNewer(const std::string& base, const std::string& target) {
  const std::optional<std::string> from = shortVersionOf(base);
  const std::optional<std::string> to = shortVersionOf(target);
  if (!from || !to) return;
  for (const auto& [bundle, version] : {std::pair{&base, &*from}, std::pair{&target, &*to}}) {
    if (!parseReleaseVersion(*version)) {
      throw InstallFailure::invalid(*bundle + ": version \"" + *version +
                                    "\" is not a release version (1 to 4 dot-separated numbers, optionally \"-\" "
                                    "and a prerelease)");
    }
  }
  if (compareReleaseVersions(*parseReleaseVersion(*to), *parseReleaseVersion(*from)) <= 0) {
    throw InstallFailure::invalid(target + ": version \"" + *to + "\" is not newer than the base's \"" + *from +
                                  "\"; an installed copy refuses an update that is not newer");
  }
}

int dispatch(const std::vector<std::string>& args) {
  if (args.empty()) throw InstallFailure::usage("no command");
  const std::string& command = args[0];
  if (command == "create") {
    operands(args, 3, "BASE.app NEW.app DELTA.zip");
    requireNewer(args[1], args[2]);
    print(delta::createDelta(args[1], args[2], args[3]));
  } else if (command == "show") {
    operands(args, 1, "DELTA.zip");
    print(delta::inspectDelta(args[1]));
  } else {
    throw InstallFailure::usage("unknown command " + command);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  return runTool({"mirelo-delta", MIRELO_VERSION, kUsage}, argc, argv, [](const std::vector<std::string>& args) {
    try {
      return dispatch(args);
    } catch (const InstallFailure& failure) {
      rethrowUsage(failure);
      return fail(failure.message() + (failure.detail().empty() ? "" : ": " + failure.detail()));
    } catch (const std::exception& error) {
      return fail(error.what());
    }
  });
}
