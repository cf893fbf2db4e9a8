// mirelo-codesign: signs application bundles and checks their signatures.
//
//   mirelo-codesign keygen KEY.pem
//   mirelo-codesign sign --key KEY.pem BUNDLE
//   mirelo-codesign verify [--no-resources] [--strict] [--nested] [--requirement TEXT] BUNDLE
//   mirelo-codesign show BUNDLE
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
#include "platform/command_line.h"
#include "platform/errno_error.h"
#include "platform/fs.h"
#include "platform/sha256.h"
#include "platform/tree.h"
#include "platform/unique_fd.h"

namespace {

using namespace mirelo;

constexpr char kUsage[] =
    "usage: mirelo-codesign keygen KEY.pem\n"
    "       mirelo-codesign sign --key KEY.pem BUNDLE\n"
    "       mirelo-codesign verify [--no-resources] [--strict] [--nested] [--requirement TEXT] BUNDLE\n"
    "       mirelo-codesign show BUNDLE";

// The one word after `command`, or an InstallFailure::usage that names what is missing or extra.
const std::string& onlyArgument(const std::vector<std::string>& args, const char* what) {
  if (args.size() < 2) throw InstallFailure::usage(args[0] + " needs " + what);
  if (args[1].rfind("-", 0) == 0) throw InstallFailure::usage("unknown option " + args[1]);
  if (args.size() > 2) throw InstallFailure::usage(args[0] + " takes only " + what + ", not " + args[2]);
  return args[1];
}

int fail(const std::string& reason) {
  std::fprintf(stderr, "mirelo-codesign: %s\n", reason.c_str());
  return 1;
}

void writeAll(int fd, const std::string& bytes) {
  if (const int error = fs::writeAll(fd, bytes); error != 0) throwErrno(error, "write");
}

// The key file is created, never overwritten: replacing a signing key by accident would
// orphan every release signed with it.
int keygen(const std::string& path) {
  std::string pem = codesign::generatePrivateKey();
  UniqueFd fd = fs::tryCreateFile(path, 0600);
  if (!fd) return fail(path + ": " + std::strerror(errno));
  try {
    if (const int error = fs::setModeOf(fd.get(), 0600); error != 0) throwErrno(error, "fchmod");
    writeAll(fd.get(), pem);
    fs::flushFile(fd.get(), path);
  } catch (const std::system_error& error) {
    (void)fs::removeFile(path);
    return fail(path + ": " + error.code().message());
  }
  return 0;
}

int sign(const std::string& keyPath, const std::string& bundle) {
  std::string pem;
  try {
    UniqueFd fd = fs::tryOpenReadOnly(keyPath);
    if (!fd) throwErrno("open");
    pem = readAll(fd.get(), 1 << 16);
  } catch (const std::system_error& error) {
    return fail(keyPath + ": " + error.code().message());
  }
  codesign::signBundle(bundle, pem);
  return 0;
}

int verify(uint32_t flags, const std::optional<std::string>& requirementText, const std::string& bundle) {
  std::optional<codesign::Requirement> requirement;
  if (requirementText) requirement.emplace(codesign::Requirement::parse(*requirementText));
  codesign::StaticCode code = codesign::StaticCode::createWithPath(bundle);
  code.checkValidity(flags, requirement ? &*requirement : nullptr);
  return 0;
}

int show(const std::string& bundle) {
  codesign::StaticCode code = codesign::StaticCode::createWithPath(bundle);
  codesign::SigningInformation info = code.signingInformation();
  std::string text = "identifier=" + info.identifier + "\n" + "cdhash=" + lowerHex(info.unique.data(), info.unique.size()) +
                     "\n" + "requirement=" + code.designatedRequirement().text() + "\n";
  std::fputs(text.c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int dispatch(const std::vector<std::string>& args) {
  if (args.empty()) throw InstallFailure::usage("no command");
  const std::string& command = args[0];
  if (command == "keygen") return keygen(onlyArgument(args, "KEY.pem"));
  if (command == "show") return show(onlyArgument(args, "BUNDLE"));
  if (command != "sign" && command != "verify") throw InstallFailure::usage("unknown command " + command);

  uint32_t flags = 0;
  std::optional<std::string> key, requirement, bundle;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    const auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw InstallFailure::usage(word + " needs a value");
      return args[++i];
    };
    if (command == "sign" && word == "--key") {
      key = value();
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
      throw InstallFailure::usage(command + " takes one BUNDLE, not also " + word);
    } else {
      bundle = word;
    }
  }
  if (!bundle) throw InstallFailure::usage(command + " needs a BUNDLE");
  if (command == "verify") return verify(flags, requirement, *bundle);
  if (!key) throw InstallFailure::usage("sign needs --key KEY.pem");
  return sign(*key, *bundle);
}

}  // namespace

int main(int argc, char** argv) {
  return runTool({"mirelo-codesign", MIRELO_VERSION, kUsage}, argc, argv, [](const std::vector<std::string>& args) {
    try {
      return dispatch(args);
    } catch (const InstallFailure& error) {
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
