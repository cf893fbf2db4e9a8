#pragma once

// The installed application's identity and designated requirement, and the checks of a
// candidate against them: bundle identifier, version and code signature.

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace mirelo {

namespace codesign {
class StaticCode;
class KnownDigests;
class Requirement;
}  // namespace codesign

// The installed application: its bundle (standardised, links resolved), the folder that
// holds it, its bundle identifier, its short version (nothing when its Info.plist has no
// string CFBundleShortVersionString) and its designated requirement. Copies share the
// requirement. `identity` is the bundle folder's device and inode as it was inspected:
// the exchange that installs an update swaps out this folder and nothing else.
// `formerKeys` are the keys that the installed bundle's checked key lineage leads from, oldest
// first, without its own signing key (none without a lineage): a previous version signed with
// one of them may be put back (stagePrevious), nothing else is accepted for them.
struct InstalledApplication {
  std::filesystem::path bundle;
  std::filesystem::path parent;
  std::string identifier;
  std::optional<std::string> version;
  std::shared_ptr<const codesign::Requirement> requirement;
  fs::FileIdentity identity;
  std::vector<std::array<unsigned char, 32>> formerKeys = {};
};

namespace install {

// inspectInstalled: resolves `bundle`, requires its folder to be on a volume
// that can exchange entries and to be writable, and reads its identifier, designated
// requirement and former keys ("Cannot verify installed application identity", also for a
// key lineage that does not hold).
InstalledApplication inspectInstalled(const std::filesystem::path& bundle);
// requireIdentity: the candidate's identifier and short version must equal
// the installed identifier and `version` ("Update identity mismatch"), and that version must
// be above the installed one ("Update is not newer than the installed version"). Both
// versions must be release versions (contract/version.h); one that is not, on either side, is
// an identity mismatch.
void requireIdentity(const std::filesystem::path& candidate, const InstalledApplication& installed,
                     const std::string& version);
// codeHash: the code-directory hash as lower-case hexadecimal text ("Cannot
// read update signature").
std::string codeHash(const codesign::StaticCode& code);
// codeHash of the bundle at `bundle`, which is opened as static code first ("Cannot read
// update signature" when it cannot be).
std::string inspectCodeHash(const std::filesystem::path& bundle);
// requireSignature: the signature without its resources against
// `requirement`, and the code-directory hash against `cdhash` ("Prepared update signature
// changed").
void requireSignature(const std::filesystem::path& bundle, const codesign::Requirement& requirement,
                      const std::string& cdhash);
// The whole signature against `requirement`: every sealed file and link read and compared,
// every item's mode allowed, nothing that the seal does not list, and every nested bundle
// valid in the same way. Files whose digests `known` holds (codesign::KnownDigests) are
// compared by them. Throws InstallFailure::invalid(`failure`) when it does not hold.
// `statusBefore`, when given, receives the bundle's status digest (inventory.h) taken right
// before the check, with no file of the bundle open for writing anywhere (the check fails
// otherwise): while a later status digest equals it, the bundle holds exactly what was
// checked.
void requireValidCode(const std::filesystem::path& bundle, const codesign::Requirement& requirement,
                      const char* failure, const codesign::KnownDigests* known = nullptr,
                      std::string* statusBefore = nullptr);

}  // namespace install
}  // namespace mirelo
