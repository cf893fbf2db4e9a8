// mirelo-bundle: makes a signed application bundle from a folder of a program's files.
//
//   mirelo-bundle create --identifier ID --version V --executable PROGRAM --key KEY.pem
//                        [--name NAME] FILES OUTDIR
//
// Writes OUTDIR/NAME.app (NAME defaults to PROGRAM): FILES/PROGRAM becomes
// Contents/MacOS/PROGRAM, everything else in FILES goes below Contents/Resources/ as it
// lies (folders, files and links), Contents/Info.plist names the identifier, the version and
// the program, and the bundle is signed with KEY.pem. The bundle is then checked as the
// update helper checks an update (the whole signature, strictly, nested bundles included),
// so that what this tool writes is what the helper installs; a bundle that fails the check
// (a link leading out of it, say) is removed again.
//
// Exit status 0 on success; 1 when the files cannot make a bundle (the reason on standard
// error); 2 for a malformed command line.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "codesign/codesign.h"
#include "contract/version.h"
#include "platform/command_line.h"
#include "platform/errno_error.h"
#include "platform/fs.h"
#include "platform/tree.h"
#include "platform/unique_fd.h"

namespace {

using namespace mirelo;
namespace stdfs = std::filesystem;

constexpr char kUsage[] =
    "usage: mirelo-bundle create --identifier ID --version V --executable PROGRAM --key KEY.pem [--name NAME] FILES "
    "OUTDIR";

struct Options {
  std::string identifier, version, executable, key, name;
  stdfs::path files, out;
};

// A bundle identifier in reverse-DNS form: letters, digits, "-" and ".", not starting or ending
// with a dot.
bool isIdentifier(std::string_view text) {
  if (text.empty() || text.size() > 255 || text.front() == '.' || text.back() == '.') return false;
  for (const char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
  }
  return true;
}

// A file name that needs no escaping in the property list and no quoting in a shell: letters,
// digits, " ", ".", "_" and "-", not "." or "..".
bool isPlainName(std::string_view text) {
  if (text.empty() || text.size() > 200 || text == "." || text == ".." || text.front() == ' ') return false;
  for (const char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != ' ' && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

Options parse(const std::vector<std::string>& args) {
  if (args.empty()) throw InstallFailure::usage("no command");
  if (args[0] != "create") throw InstallFailure::usage("unknown command " + args[0]);
  Options options;
  std::vector<std::string> positional;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    const auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw InstallFailure::usage(word + " needs a value");
      return args[++i];
    };
    if (word == "--identifier") {
      options.identifier = value();
    } else if (word == "--version") {
      options.version = value();
    } else if (word == "--executable") {
      options.executable = value();
    } else if (word == "--key") {
      options.key = value();
    } else if (word == "--name") {
      options.name = value();
    } else if (word.rfind("-", 0) == 0) {
      throw InstallFailure::usage("unknown option " + word + " of create");
    } else {
      positional.push_back(word);
    }
  }
  for (const auto& [given, what] : {std::pair{&options.identifier, "--identifier ID"},
                                    std::pair{&options.version, "--version V"},
                                    std::pair{&options.executable, "--executable PROGRAM"},
                                    std::pair{&options.key, "--key KEY.pem"}}) {
    if (given->empty()) throw InstallFailure::usage(std::string("create needs ") + what);
  }
  if (positional.size() != 2) throw InstallFailure::usage("create needs FILES and OUTDIR");
  if (!isIdentifier(options.identifier)) {
    throw InstallFailure::usage("--identifier needs a reverse-DNS name of letters, digits, \"-\" and \".\", not \"" +
                                options.identifier + "\"");
  }
  if (!parseReleaseVersion(options.version)) {
    throw InstallFailure::usage("--version needs 1 to 4 numbers and an optional prerelease (3.2.0, 3.2.0-beta.1), not \"" +
                                options.version + "\"");
  }
  if (options.name.empty()) options.name = options.executable;
  for (const auto& [text, option] : {std::pair{&options.executable, "--executable"}, std::pair{&options.name, "--name"}}) {
    if (!isPlainName(*text)) {
      throw InstallFailure::usage(std::string(option) + " needs a plain file name (letters, digits, space, \".\", \"_\", "
                                  "\"-\"), not \"" + *text + "\"");
    }
  }
  options.files = positional[0];
  options.out = positional[1];
  return options;
}

std::string infoPlist(const Options& options) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [key, value] : {std::pair{"CFBundleIdentifier", options.identifier},
                                   std::pair{"CFBundleShortVersionString", options.version},
                                   std::pair{"CFBundleVersion", options.version},
                                   std::pair{"CFBundleExecutable", options.executable},
                                   std::pair{"CFBundleName", options.name},
                                   std::pair{"CFBundlePackageType", std::string("APPL")}}) {
    text += "\t<key>" + std::string(key) + "</key>\n\t<string>" + value + "</string>\n";
  }
  return text + "</dict>\n</plist>\n";
}

std::string readKey(const std::string& path) {
  UniqueFd fd = fs::tryOpenReadOnly(path);
  if (!fd) throwErrno("open", path);
  return readAll(fd.get(), 1 << 16);
}

int fail(const std::string& reason) {
  std::fprintf(stderr, "mirelo-bundle: %s\n", reason.c_str());
  return 1;
}

// Makes the bundle; every refusal is an InstallFailure::invalid that names what is wrong.
void makeBundle(const Options& options, const stdfs::path& bundle) {
  const stdfs::path program = options.files / options.executable;
  const stdfs::file_status programStatus = stdfs::symlink_status(program);
  if (!stdfs::is_regular_file(programStatus)) {
    throw InstallFailure::invalid(program.string() + " is not a file: --executable names the program in FILES");
  }
  if ((programStatus.permissions() & stdfs::perms::owner_exec) == stdfs::perms::none) {
    throw InstallFailure::invalid(program.string() + " is not executable (chmod +x)");
  }
  const std::string pem = readKey(options.key);

  const stdfs::path contents = bundle / "Contents";
  stdfs::create_directories(contents / "MacOS");
  stdfs::create_directories(contents / "Resources");
  stdfs::copy_file(program, contents / "MacOS" / options.executable);
  for (const stdfs::directory_entry& entry : stdfs::directory_iterator(options.files)) {
    if (entry.path().filename() == options.executable) continue;
    stdfs::copy(entry.path(), contents / "Resources" / entry.path().filename(),
                stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
  }
  fs::writeFileAtomically((contents / "Info.plist").string(), infoPlist(options), 0644);

  codesign::signBundle(bundle, pem);
  codesign::StaticCode code = codesign::StaticCode::createWithPath(bundle);
  code.checkValidity(codesign::kCheckAllArchitectures | codesign::kCheckNestedCode | codesign::kStrictValidate, nullptr);
}

int run(const std::vector<std::string>& args) {
  const Options options = parse(args);
  if (!stdfs::is_directory(stdfs::symlink_status(options.files))) return fail(options.files.string() + " is not a folder");
  const stdfs::path bundle = options.out / (options.name + ".app");
  std::error_code exists;
  if (stdfs::symlink_status(bundle, exists).type() != stdfs::file_type::not_found) {
    return fail(bundle.string() + " exists already");
  }
  stdfs::create_directories(options.out);
  // The bundle folder is this run's own from here: made new, and removed again on failure.
  if (const int error = fs::makeFolder(bundle.string(), 0755); error != 0) {
    return fail(bundle.string() + ": " + std::generic_category().message(error));
  }
  try {
    makeBundle(options, bundle);
  } catch (const std::exception& error) {
    std::error_code ignored;
    stdfs::remove_all(bundle, ignored);
    rethrowUsage(error);
    return fail(error.what());
  }
  std::printf("%s\n", bundle.c_str());
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  return runTool({"mirelo-bundle", MIRELO_VERSION, kUsage}, argc, argv, [](const std::vector<std::string>& args) {
    try {
      return run(args);
    } catch (const InstallFailure& error) {
      rethrowUsage(error);
      return fail(error.what());
    } catch (const std::exception& error) {
      return fail(error.what());
    }
  });
}
