// mirelo-codesign: signs application bundles and checks their signatures.
//
//   mirelo-codesign keygen KEY.pem
//   mirelo-codesign sign --key KEY.pem [--lineage FILE] BUNDLE
//   mirelo-codesign verify [--no-resources] [--strict] [--nested] [--requirement TEXT] BUNDLE
//   mirelo-codesign show BUNDLE
//   mirelo-codesign rotate --key OLD.pem --new-key NEW.pem [--lineage IN] OUT
//
// Exit status 0 on success; 1 when a bundle is not valid or a command fails (the reason on
// standard error); 2 for a malformed command line.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "codesign/codesign.h"
#include "codesign/lineage.h"
#include "platform/command_line.h"
#include "platform/errno_error.h"
#include "platform/fs.h"
#include "platform/sha256.h"
#include "platform/tree.h"
#include "platform/unique_fd.h"

namespace {

using namespace mirelo;

// The usage text, passed to runTool in main; the test in conventions_test.cc expects it on
// standard output for --help and on standard error after a usage failure.
constexpr char kUsage[] =
    "usage: mirelo-codesign keygen KEY.pem\n"
    "       mirelo-codesign sign --key KEY.pem [--lineage FILE] BUNDLE\n"
    "       mirelo-codesign verify [--no-resources] [--strict] [--nested] [--requirement TEXT] BUNDLE\n"
    "       mirelo-codesign show BUNDLE\n"
    "       mirelo-codesign rotate --key OLD.pem --new-key NEW.pem [--lineage IN] OUT";

// The one word after `command`, or an InstallFailure::usage that names what is missing or extra.
const std::string& onlyArgument(const std::vector<std::string>& args, const char* what) {
  // args[0] is the command itself, so fewer than two words means no operand: "keygen" alone gives
  // "keygen needs KEY.pem".
  if (args.size() < 2) throw InstallFailure::usage(args[0] + " needs " + what);
  // Only the operand's place is checked for a leading dash, so "show --all B" reports the option
  // rather than an extra word.
  if (args[1].rfind("-", 0) == 0) throw InstallFailure::usage("unknown option " + args[1]);
  // A third word is refused and named: "show A B" gives "show takes only BUNDLE, not B".
  if (args.size() > 2) throw InstallFailure::usage(args[0] + " takes only " + what + ", not " + args[2]);
  return args[1];
}

// Prefixes the tool's name and returns 1, so a command can end with `return fail(...)` and yield
// the failure status in one step.
int fail(const std::string& reason) {
  std::fprintf(stderr, "mirelo-codesign: %s\n", reason.c_str());
  return 1;
}

void writeAll(int fd, const std::string& bytes) {
  // fs::writeAll reports failure as a nonzero errno value rather than throwing; this turns it into
  // a system_error so keygen's handler can remove the file.
  if (const int error = fs::writeAll(fd, bytes); error != 0) throwErrno(error, "write");
}

// The key file is created, never overwritten: replacing a signing key by accident would
// orphan every release signed with it.
int keygen(const std::string& path) {
  // The key is made before the file is created, so a failure here leaves no file behind.
  std::string pem = codesign::generatePrivateKey();
  UniqueFd fd = fs::tryCreateFile(path, 0600);
  // errno still holds the reason the creation failed, since nothing runs between the call and this
  // line.
  if (!fd) return fail(path + ": " + std::strerror(errno));
  try {
    // Sets the mode to exactly 0600 on the open descriptor, whatever the process's umask took from
    // the mode given at creation.
    if (const int error = fs::setModeOf(fd.get(), 0600); error != 0) throwErrno(error, "fchmod");
    writeAll(fd.get(), pem);
    // Flushed before returning 0, so success means the key reached the file system, not just the
    // descriptor.
    fs::flushFile(fd.get(), path);
  } catch (const std::system_error& error) {
    (void)fs::removeFile(path);
    return fail(path + ": " + error.code().message());
  }
  return 0;
}

// The whole of a small input file (a key or a lineage), or an InstallFailure naming it.
std::string readInput(const std::string& path, size_t limit) {
  try {
    UniqueFd fd = fs::tryOpenReadOnly(path);
    // throwErrno without a code takes errno, which the failed open left set.
    if (!fd) throwErrno("open");
    return readAll(fd.get(), limit);
  } catch (const std::system_error& error) {
    // Turns any read or open failure into an InstallFailure whose message starts with the path,
    // keeping the original error code.
    throw InstallFailure::invalid(path + ": " + error.code().message()).withCodeOf(error);
  }
}

// 64 KiB, the most read from a key file.
constexpr size_t kMostKeyBytes = 1 << 16;

std::optional<codesign::KeyLineage> readLineage(const std::optional<std::string>& path) {
  // No --lineage: the caller passes nullptr for the lineage.
  if (!path) return std::nullopt;
  try {
    return codesign::KeyLineage::parse(readInput(*path, codesign::kMostLineageBytes));
  } catch (const InstallFailure& error) {
    // readInput's failures already start with the path and are rethrown as they are; a parse
    // failure does not, and gets the path prefixed. Example: a file L that is missing gives "L:
    // ..." once, not "L: L: ...".
    if (error.message().rfind(*path, 0) == 0) throw;
    throw InstallFailure::invalid(*path + ": " + error.message()).withCodeOf(error);
  }
}

int sign(const std::string& keyPath, const std::optional<std::string>& lineagePath, const std::string& bundle) {
  // The key is read before the lineage, so with both files broken the key's failure is the one
  // reported.
  const std::string pem = readInput(keyPath, kMostKeyBytes);
  const std::optional<codesign::KeyLineage> lineage = readLineage(lineagePath);
  // The pointer refers to the optional in this frame, which outlives the call.
  codesign::signBundle(bundle, pem, lineage ? &*lineage : nullptr);
  return 0;
}

// Writes `out`, replacing what was there, in one rename: IN and OUT may be the same file.
int rotate(const std::string& oldKeyPath, const std::string& newKeyPath, const std::optional<std::string>& lineagePath,
           const std::string& out) {
  // Both keys and the base lineage are read in full before anything is written, which is what lets
  // OUT be the same file as IN.
  const std::string oldKey = readInput(oldKeyPath, kMostKeyBytes);
  const std::string newKey = readInput(newKeyPath, kMostKeyBytes);
  const std::optional<codesign::KeyLineage> base = readLineage(lineagePath);
  // With no --lineage the rotation starts from no base.
  const codesign::KeyLineage lineage = codesign::KeyLineage::rotate(base ? &*base : nullptr, oldKey, newKey);
  fs::writeFileAtomically(out, lineage.encode(), 0644);
  return 0;
}

int verify(uint32_t flags, const std::optional<std::string>& requirementText, const std::string& bundle) {
  std::optional<codesign::Requirement> requirement;
  // The requirement is parsed before the bundle is opened, so a malformed requirement fails
  // without touching the bundle.
  if (requirementText) requirement.emplace(codesign::Requirement::parse(*requirementText));
  codesign::StaticCode code = codesign::StaticCode::createWithPath(bundle);
  // Returns nothing: an invalid bundle is reported by a throw, which main turns into status 1 and
  // a reason on standard error.
  code.checkValidity(flags, requirement ? &*requirement : nullptr);
  return 0;
}

int show(const std::string& bundle) {
  codesign::StaticCode code = codesign::StaticCode::createWithPath(bundle);
  codesign::SigningInformation info = code.signingInformation();
  // One key=value line each, the cdhash written as lowercase hex of the signing information's
  // unique bytes.
  std::string text = "identifier=" + info.identifier + "\n" + "cdhash=" + lowerHex(info.unique.data(), info.unique.size()) +
                     "\n" + "requirement=" + code.designatedRequirement().text() + "\n";
  // The lineage line appears only when the bundle carries a lineage.
  if (const std::optional<codesign::KeyLineage> lineage = code.keyLineage()) {
    text += "lineage=";
    // The lineage's keys in lowercase hex, separated by commas.
    for (const codesign::PublicKey& key : lineage->keys()) text += (key == lineage->keys().front() ? "" : ",") + lowerHex(key);
    text += "\n";
  }
  std::fputs(text.c_str(), stdout);
  // A failed flush, such as a closed standard output, turns into status 1 even though the text was
  // formatted.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int dispatch(const std::vector<std::string>& args) {
  // An empty command line is a usage failure, so the status is 2.
  if (args.empty()) throw InstallFailure::usage("no command");
  const std::string& command = args[0];
  // keygen and show take exactly one operand and no options, so they bypass the option loop below.
  if (command == "keygen") return keygen(onlyArgument(args, "KEY.pem"));
  if (command == "show") return show(onlyArgument(args, "BUNDLE"));
  // An unknown command is refused before any of its options are read: "pack X" names pack, not X.
  if (command != "sign" && command != "verify" && command != "rotate") {
    throw InstallFailure::usage("unknown command " + command);
  }

  // The one operand: the bundle, or the lineage file that rotate writes.
  const std::string operand = command == "rotate" ? "OUT" : "BUNDLE";
  // Each verify flag sets one bit; repeating a flag leaves the bits unchanged.
  uint32_t flags = 0;
  std::optional<std::string> key, newKey, lineage, requirement, bundle;
  // Options and the operand may come in any order: "sign B --key K" and "sign --key K B" parse
  // alike.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    // Consumes the following word by advancing i, so the loop skips it; a word that starts with a
    // dash is still taken as the value. At the end of the line it fails: "--parent needs a value".
    const auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw InstallFailure::usage(word + " needs a value");
      return args[++i];
    };
    // Each option is recognised only for the commands that use it; "verify --key K B" falls
    // through to the unknown-option branch.
    if ((command == "sign" || command == "rotate") && word == "--key") {
      key = value();
    } else if ((command == "sign" || command == "rotate") && word == "--lineage") {
      lineage = value();
    } else if (command == "rotate" && word == "--new-key") {
      newKey = value();
    } else if (command == "verify" && word == "--no-resources") {
      flags |= codesign::kDoNotValidateResources;
    } else if (command == "verify" && word == "--strict") {
      flags |= codesign::kStrictValidate;
    } else if (command == "verify" && word == "--nested") {
      flags |= codesign::kCheckNestedCode;
    } else if (command == "verify" && word == "--requirement") {
      requirement = value();
    } else if (word.rfind("-", 0) == 0) {
      throw InstallFailure::usage("unknown option " + word + " of " + command);
    } else if (bundle) {
      throw InstallFailure::usage(command + " takes one " + operand + ", not also " + word);
    } else {
      bundle = word;
    }
  }
  // The operand is checked before --key, so "sign" alone reports the missing BUNDLE, while "sign
  // BUNDLE" reports the missing --key.
  if (!bundle) throw InstallFailure::usage(command + " needs " + operand);
  // verify needs no key, so it returns before the key checks.
  if (command == "verify") return verify(flags, requirement, *bundle);
  if (!key) throw InstallFailure::usage(command + " needs --key KEY.pem");
  if (command == "sign") return sign(*key, lineage, *bundle);
  // Only rotate reaches here, since sign returned above.
  if (!newKey) throw InstallFailure::usage("rotate needs --new-key NEW.pem");
  return rotate(*key, *newKey, lineage, *bundle);
}

}  // namespace

int main(int argc, char** argv) {
  // runTool gets the tool's name, version and usage text, and calls the lambda with the
  // command-line words.
  return runTool({"mirelo-codesign", MIRELO_VERSION, kUsage}, argc, argv, [](const std::vector<std::string>& args) {
    try {
      return dispatch(args);
    } catch (const InstallFailure& error) {
      // rethrowUsage lets a usage failure leave the handler, so it ends with status 2 as described
      // at the top of the file; any other failure is printed and gives 1.
      rethrowUsage(error);
      return fail(error.what());
    } catch (const std::system_error& error) {
      return fail(error.what());
    } catch (const std::exception& error) {
      rethrowUsage(error);
      return fail(error.what());
    }
  });
}
