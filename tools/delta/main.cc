// mirelo-delta: makes delta updates between signed application bundles and shows them.
//
//   mirelo-delta create [OPTIONS] BASE.app NEW.app DELTA.zip
//   mirelo-delta create --base BASE.app [--base BASE.app ...] [OPTIONS] NEW.app OUTDIR
//   mirelo-delta show DELTA.zip
//
// Exit status 0 on success; 1 when a command fails (the reason on standard error); 2 for a
// malformed command line; 3 when every delta was made but at least one was not written for
// its size. `create` refuses a NEW.app whose version is not above a base's: every installed
// copy refuses to go to it, since versions only go up.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <exception>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <thread>

#include "contract/version.h"
#include "platform/command_line.h"
#include "platform/fs.h"
#include "platform/install_failure.h"
#include "platform/property_list.h"
#include "tools/delta/delta_writer.h"
#include "tools/delta/release.h"

namespace {

using namespace mirelo;

// The two forms of create differ only by whether --base appears; parseCreate chooses the operand
// count from that.
constexpr char kUsage[] =
    "usage: mirelo-delta create [--jobs N] [--max-memory BYTES] [--cache DIR] [--no-producer-record]\n"
    "                           BASE.app NEW.app DELTA.zip\n"
    "       mirelo-delta create --base BASE.app [--base BASE.app ...] [--jobs N] [--max-memory BYTES] [--cache DIR]\n"
    "                           [--no-producer-record] [--max-share N/D] [--full-archive ZIP] [--summary FILE] NEW.app OUTDIR\n"
    "       mirelo-delta show DELTA.zip";

// Every delta was made and checked, and at least one was not written since it was larger
// than its share of the full archive.
constexpr int kExitDropped = 3;

int fail(const std::string& reason) {
  // The reason goes to standard error after the tool's name, and 1 is returned for main's handlers
  // to give back as the command's status.
  std::fprintf(stderr, "mirelo-delta: %s\n", reason.c_str());
  return 1;
}

void print(const delta::DeltaSummary& summary) {
  // key=value lines, one per line, in a fixed order; tests look for lines such as
  // "\nproducer=...\n".
  const delta::DeltaManifest& manifest = summary.manifest;
  std::printf("bundle=%s\nbase=%s\ntarget=%s\n", manifest.bundle.c_str(), manifest.base.c_str(),
              manifest.target.c_str());
  std::printf("items=%zu\nfolders=%llu\nlinks=%llu\nunchanged=%llu\npatched=%llu\nnew=%llu\n", manifest.items.size(),
              static_cast<unsigned long long>(summary.folders), static_cast<unsigned long long>(summary.links),
              static_cast<unsigned long long>(summary.unchanged), static_cast<unsigned long long>(summary.patched),
              static_cast<unsigned long long>(summary.added));
  // Derived counts: for 10 patched files with 3 suffix and 2 sliced patches this prints
  // patched-zstd=5; it relies on the suffix and sliced counts being parts of patched.
  std::printf("patched-zstd=%llu\npatched-suffix=%llu\npatched-sliced=%llu\n",
              static_cast<unsigned long long>(summary.patched - summary.suffixPatched - summary.slicedPatched),
              static_cast<unsigned long long>(summary.suffixPatched),
              static_cast<unsigned long long>(summary.slicedPatched));
  // Only when recorded, so a delta made with --no-producer-record shows neither producer nor
  // codecs.
  if (!manifest.producer.empty()) std::printf("producer=%s\n", manifest.producer.c_str());
  if (!manifest.codecs.empty()) std::printf("codecs=%s\n", manifest.codecs.c_str());
  std::printf("new-bytes=%llu\npayload-bytes=%llu\nmanifest-bytes=%llu\ndelta-bytes=%llu\n",
              static_cast<unsigned long long>(summary.newBytes), static_cast<unsigned long long>(summary.payloadBytes),
              static_cast<unsigned long long>(summary.manifestBytes),
              static_cast<unsigned long long>(summary.archiveBytes));
}

// The words after the command, exactly `count` of them, none an option.
const std::vector<std::string>& operands(const std::vector<std::string>& args, size_t count, const char* what) {
  // Any word starting with "-" is refused before the count is checked, so an option reads as an
  // unknown option rather than a surplus operand.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i].rfind("-", 0) == 0) throw InstallFailure::usage("unknown option " + args[i]);
  }
  if (args.size() < count + 1) throw InstallFailure::usage(args[0] + " needs " + what);
  // With args {"show", "a", "b"} and count 1 this reports "show takes only DELTA.zip, not also b".
  if (args.size() > count + 1) throw InstallFailure::usage(args[0] + " takes only " + what + ", not also " + args[count + 1]);
  return args;
}

// `create`'s command line.
struct CreateLine {
  // Every --base value, in the order given, which is the order deltas are made in.
  std::vector<std::string> bases;
  // Words not starting with "-", wherever they appear among the options.
  std::vector<std::string> operands;
  delta::ReleaseOptions options;
  // Empty: the summary is written as summary.json in the output folder.
  std::string summary;
  bool releaseOnly = false;  // an option of the form with --base was given
};

delta::SizeShare parseShare(const std::string& text) {
  // Splits at the first slash: "7/8" gives 7 and 8, while "3" without a slash is refused.
  const size_t slash = text.find('/');
  if (slash == std::string::npos) throw InstallFailure::usage("--max-share needs N/D, not \"" + text + "\"");
  delta::SizeShare share;
  // Both parts are read with 1 << 20 passed as the limit.
  share.numerator = parseWholeNumber(text.substr(0, slash), "--max-share", 1u << 20);
  share.denominator = parseWholeNumber(text.substr(slash + 1), "--max-share", 1u << 20);
  // A zero numerator is accepted, and then any delta of at least one byte exceeds the share.
  if (share.denominator == 0) throw InstallFailure::usage("--max-share needs a denominator above 0");
  return share;
}

CreateLine parseCreate(const std::vector<std::string>& args) {
  CreateLine line;
  // Defaults are set before the loop so that options given later override them.
  line.options.create.producer = std::string("mirelo-delta ") + MIRELO_VERSION;
  // hardware_concurrency may report 0, and max with 1 keeps at least one job.
  line.options.create.jobs = std::max(1u, std::thread::hardware_concurrency());
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word.rfind("-", 0) != 0) {
      line.operands.push_back(word);
      continue;
    }
    if (word == "--no-producer-record") {
      line.options.create.recordProducer = false;
      continue;
    }
    // Each option other than --no-producer-record takes the next word as its value, even one
    // starting with "-".
    if (i + 1 >= args.size()) throw InstallFailure::usage(word + " needs a value");
    const std::string& value = args[++i];
    if (word == "--base") {
      line.bases.push_back(value);
    } else if (word == "--jobs") {
      line.options.create.jobs = static_cast<unsigned>(parseWholeNumber(value, word, 1024));
      if (line.options.create.jobs == 0) throw InstallFailure::usage("--jobs needs 1 or more");
    } else if (word == "--max-memory") {
      line.options.create.maxMemory = parseWholeNumber(value, word);
      // 0 means no bound in CreateOptions, so on the command line the bound is given as 1 or more,
      // and leaving the option out keeps no bound.
      if (line.options.create.maxMemory == 0) throw InstallFailure::usage("--max-memory needs 1 or more");
    } else if (word == "--cache") {
      line.options.create.cache = value;
    } else if (word == "--max-share") {
      line.options.maxShare = parseShare(value);
      // Options that only the form with --base uses are recorded, so that the one-base form can
      // refuse them after the loop.
      line.releaseOnly = true;
    } else if (word == "--full-archive") {
      line.options.fullArchive = value;
      line.releaseOnly = true;
    } else if (word == "--summary") {
      line.summary = value;
      line.releaseOnly = true;
    } else {
      throw InstallFailure::usage("unknown option " + word);
    }
  }
  // The form is chosen by at least one --base: "--base a.app new.app out" leaves the operands
  // {new.app, out}, which needs exactly 2.
  const bool release = !line.bases.empty();
  if (!release && line.releaseOnly) throw InstallFailure::usage("--max-share, --full-archive and --summary need --base");
  const size_t count = release ? 2 : 3;
  const char* what = release ? "NEW.app OUTDIR" : "BASE.app NEW.app DELTA.zip";
  if (line.operands.size() < count) throw InstallFailure::usage(std::string("create needs ") + what);
  if (line.operands.size() > count) {
    throw InstallFailure::usage(std::string("create takes only ") + what + ", not also " + line.operands[count]);
  }
  return line;
}

// The release version of a bundle, when its Info.plist names one (the signing check of
// createDelta refuses a bundle without a readable Info.plist on its own).
std::optional<std::string> shortVersionOf(const std::string& bundle) {
  const std::optional<PropertyListDictionary> info = PropertyListDictionary::readBundleInfo(bundle);
  // No Info.plist, or no such key, leaves the version absent, and requireNewer then skips the
  // check.
  return info ? info->string("CFBundleShortVersionString") : std::nullopt;
}

// The version of `target`, which must be above `base`'s; empty when a bundle names none.
std::string requireNewer(const std::string& base, const std::string& target) {
  const std::optional<std::string> from = shortVersionOf(base);
  const std::optional<std::string> to = shortVersionOf(target);
  // When either bundle names no version, nothing is compared and the target's version, or an empty
  // one, is returned.
  if (!from || !to) return to.value_or("");
  // Both versions are checked the same way by pairing each bundle's path with its version text.
  for (const auto& [bundle, version] : {std::pair{&base, &*from}, std::pair{&target, &*to}}) {
    if (!parseReleaseVersion(*version)) {
      throw InstallFailure::invalid(*bundle + ": version \"" + *version + "\" is not a release version (" +
                                    kReleaseVersionRule + ")");
    }
  }
  // Equal versions are refused too: a base at 2.0.0 and a target at 2.0.0 or 1.2.0 both throw.
  if (compareReleaseVersions(*parseReleaseVersion(*to), *parseReleaseVersion(*from)) <= 0) {
    throw InstallFailure::invalid(target + ": version \"" + *to + "\" is not newer than the base's \"" + *from +
                                  "\"; an installed copy refuses an update that is not newer");
  }
  return *to;
}

int createFromBases(const CreateLine& line) {
  const std::string& target = line.operands[0];
  const std::filesystem::path out = line.operands[1];
  // Every pair goes up, or nothing is made.
  std::vector<std::pair<std::filesystem::path, std::string>> bases;
  std::string targetVersion;
  // Every base is checked before createRelease runs, so a base that is not older throws before
  // anything is scanned or any folder is made.
  for (const std::string& base : line.bases) {
    targetVersion = requireNewer(base, target);
    // The version is read again for the pair, with an empty one when the base names none.
    bases.emplace_back(base, shortVersionOf(base).value_or(""));
  }
  const delta::ReleaseResult result = delta::createRelease(bases, target, targetVersion, out, line.options);
  const std::filesystem::path summary = line.summary.empty() ? out / "summary.json" : std::filesystem::path(line.summary);
  // Written before the lines are printed, with dropped deltas and their reasons included.
  fs::writeFileAtomically(summary.string(), delta::summaryJson(result, line.options), 0644);
  for (const delta::PairResult& pair : result.pairs) {
    if (pair.kept) {
      std::printf("kept %s %llu\n", pair.file.c_str(), static_cast<unsigned long long>(pair.summary.archiveBytes));
    } else {
      std::printf("dropped %s %llu: %s\n", pair.file.c_str(), static_cast<unsigned long long>(pair.summary.archiveBytes),
                  pair.reason.c_str());
    }
  }
  // Status 3 only after everything was made, checked and summarised; a failure instead throws and
  // gives 1.
  return result.anyDropped() ? kExitDropped : 0;
}

int dispatch(const std::vector<std::string>& args) {
  if (args.empty()) throw InstallFailure::usage("no command");
  const std::string& command = args[0];
  int status = 0;
  if (command == "create") {
    const CreateLine line = parseCreate(args);
    if (!line.bases.empty()) {
      status = createFromBases(line);
    } else {
      // The single-base form checks versions the same way, and the version returned is not needed
      // here.
      requireNewer(line.operands[0], line.operands[1]);
      print(delta::createDelta(line.operands[0], line.operands[1], line.operands[2], line.options.create));
    }
  } else if (command == "show") {
    // Exactly one operand, and no options.
    operands(args, 1, "DELTA.zip");
    print(delta::inspectDelta(args[1]));
  } else {
    throw InstallFailure::usage("unknown command " + command);
  }
  // A failed flush means lost output, so it turns any status, 3 included, into 1.
  return std::fflush(stdout) == 0 ? status : 1;
}

}  // namespace

int main(int argc, char** argv) {
  return runTool({"mirelo-delta", MIRELO_VERSION, kUsage}, argc, argv, [](const std::vector<std::string>& args) {
    try {
      return dispatch(args);
    } catch (const InstallFailure& failure) {
      // rethrowUsage sees each InstallFailure first; one it returns from is reported with its
      // detail after a colon, when it has one.
      rethrowUsage(failure);
      return fail(failure.message() + (failure.detail().empty() ? "" : ": " + failure.detail()));
    } catch (const std::exception& error) {
      // Everything else, such as createDelta's runtime_error or createRelease's "base: reason"
      // wrapper, is reported by its what() text.
      return fail(error.what());
    }
  });
}
