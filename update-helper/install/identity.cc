/*
 * Checks that an update candidate belongs to the installed application, and that a bundle's
 * signature still holds. inspectInstalled resolves the installed bundle, checks that its folder is
 * on the right volume and is writable, and reads its designated requirement, former keys,
 * identifier and version. It then checks that the folder is still the same one it was reading.
 * requireIdentity compares a candidate's Info.plist with that record and requires a newer release
 * version. codeHash and inspectCodeHash turn the code-directory hash into hexadecimal text.
 * requireSignature and requireValidCode check a bundle against the requirement, and each failure
 * is thrown as an InstallFailure with a fixed message and a detail.
 */
#include "update-helper/install/identity.h"

#include <cerrno>

#include <optional>
#include <system_error>

#include "codesign/codesign.h"
#include "codesign/lineage.h"
#include "contract/failure_reasons.h"
#include "platform/errno_error.h"
#include "platform/fs.h"
#include "platform/property_list.h"
#include "platform/resolve_path.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "update-helper/common/install_failure.h"
#include "contract/version.h"
#include "update-helper/install/inventory.h"
#include "update-helper/install/volume.h"

namespace mirelo::install {
namespace {

using text::canonicallyEqual;

// Versions only go up: an update to the version that is installed, or to an older one, is
// refused, whatever the request asked for. Both sides must be release versions, or there is
// no order to hold them to.
void requireNewer(const std::string& candidateVersion, const InstalledApplication& installed) {
  // The candidate side is checked first, so an unparsable candidate is reported even when the
  // installed version is also unusable.
  const std::optional<ReleaseVersion> candidate = parseReleaseVersion(candidateVersion);
  if (!candidate) {
    throw InstallFailure::invalid(contract::kIdentityMismatchMessage)
        .withDetail("CFBundleShortVersionString: the update's \"" + candidateVersion +
                    "\" is not a release version (" + kReleaseVersionRule + ")");
  }
  // An installed application with no version is handled like an unparsable one: an identity
  // mismatch, not "not newer".
  const std::optional<ReleaseVersion> current =
      installed.version ? parseReleaseVersion(*installed.version) : std::nullopt;
  if (!current) {
    throw InstallFailure::invalid(contract::kIdentityMismatchMessage)
        .withDetail("CFBundleShortVersionString: the installed application's " +
                    (installed.version ? "\"" + *installed.version + "\"" : std::string("none")) +
                    " is not a release version (" + kReleaseVersionRule + ")");
  }
  // Equal versions also fail, since the test is <= 0; for example "2.0" against "2.0" is refused.
  if (compareReleaseVersions(*candidate, *current) <= 0) {
    // Dereferencing installed.version is sound here because `current` is only set when that
    // version is present.
    throw InstallFailure::invalid(contract::kNotNewerMessage)
        .withDetail("the update is version \"" + candidateVersion + "\", the installed application is version \"" +
                    *installed.version + "\"");
  }
}

// What a failed signature check of `bundle` tells the reader. A bundle whose signature is
// whole but that does not satisfy `requirement` (another key, another identifier, no key
// lineage from the required key) gets both requirements and what to do; its staging path is
// left out, since the folder is removed with the failure. Any other failure keeps the
// check's own text.
std::string signatureDetail(const std::filesystem::path& bundle, const codesign::Requirement& requirement,
                            const InstallFailure& error) {
  try {
    // The first check runs without a requirement and asks only whether the signature itself is
    // whole; if it throws, the catch below falls through to the check's own text.
    codesign::StaticCode code = codesign::StaticCode::createWithPath(bundle);
    code.checkValidity(codesign::kDoNotValidateResources, nullptr);
    bool satisfied = true;
    try {
      // A throw here, after the check above passed, means only the requirement is unmet.
      code.checkValidity(codesign::kDoNotValidateResources, &requirement);
    } catch (const InstallFailure&) {
      satisfied = false;
    }
    // Whole, but not the required signer's: that is what failed.
    if (!satisfied) {
      // Only the file name is used, because the staging path disappears with the failure.
      return bundle.filename().string() + " is signed as " + code.designatedRequirement().text() +
             ", but the installed application accepts only " + requirement.text() +
             ": sign the update with the installed application's key, or with a key lineage from it "
             "(mirelo-codesign rotate, sign --lineage; mirelo-codesign show prints a bundle's requirement)";
    }
  } catch (const InstallFailure&) {
    // The signature itself does not hold: the check's own text says how.
  } catch (const std::system_error&) {
    // Nor can it be read.
  }
  // This is reached when the signature is broken, when the bundle cannot be opened, or when both
  // checks above pass because the original failure came from stricter flags than these; in every
  // such case the original error's text is kept.
  return bundle.string() + ": " + error.what();
}

}  // namespace

InstalledApplication inspectInstalled(const std::filesystem::path& bundlePath) {
  // Links, "." parts and a trailing slash are resolved, so `bundle` and `parent` name the real
  // folders that the volume and write checks below act on.
  std::filesystem::path bundle = resolveLinks(bundlePath);
  std::filesystem::path parent = bundle.parent_path();
  // The volume is checked before writability and before the signature, so an unsuitable or missing
  // parent is reported as such.
  requireAPFS(parent);
  // writeAccess returns an errno value, or 0 when the folder is writable; an unwritable folder is
  // refused even if the bundle is unsigned.
  if (const int error = fs::writeAccess(parent.string()); error != 0) {
    throw InstallFailure::invalid(contract::kFolderNotWritableMessage)
        .because(errnoError(error, "access", parent.string()));
  }

  // The folder whose signature and Info.plist are read below; the same folder before and
  // after, or what was read may belong to something else.
  const std::optional<fs::FileIdentity> before = fs::identityOf(bundle);
  // It is held by shared_ptr so that copies of InstalledApplication share one requirement.
  std::shared_ptr<const codesign::Requirement> requirement;
  std::vector<codesign::PublicKey> formerKeys;
  try {
    codesign::StaticCode code = codesign::StaticCode::createWithPath(bundle);
    requirement = std::make_shared<const codesign::Requirement>(code.designatedRequirement());
    if (const std::optional<codesign::KeyLineage> lineage = code.keyLineage()) {
      // The lineage lists keys oldest first and ends with the bundle's own signing key, so every
      // key but the last is a former key.
      formerKeys.assign(lineage->keys().begin(), lineage->keys().end() - 1);
    }
  } catch (const InstallFailure& error) {
    // Any signing failure, including an unsigned bundle, becomes "cannot verify"; withCodeOf
    // carries over the original failure's code.
    throw InstallFailure::invalid(contract::kCannotVerifyInstalledMessage)
        .withDetail(bundle.string() + ": " + error.what())
        .withCodeOf(error);
  }
  // This yields nothing for a missing Info.plist or one whose top level is not a dictionary;
  // string() yields nothing for a value that is not a string.
  std::optional<PropertyListDictionary> info = PropertyListDictionary::readBundleInfo(bundle);
  std::optional<std::string> identifier = info ? info->string("CFBundleIdentifier") : std::nullopt;
  if (!identifier) {
    throw InstallFailure::invalid(contract::kCannotVerifyInstalledMessage)
        .withDetail((bundle / "Contents/Info.plist").string() + " cannot be read or has no CFBundleIdentifier");
  }
  // If the folder cannot be identified, or its device and inode changed, then the signature and
  // Info.plist read above may come from different folders.
  if (!before || fs::identityOf(bundle) != before) {
    throw InstallFailure::invalid(contract::kCannotVerifyInstalledMessage)
        .withDetail(bundle.string() + " was replaced while it was inspected");
  }
  // `version` may be empty; requireNewer decides what that means for a later update.
  return InstalledApplication{bundle, parent, *identifier, info->string("CFBundleShortVersionString"),
                              std::move(requirement), *before, std::move(formerKeys)};
}

void requireIdentity(const std::filesystem::path& candidate, const InstalledApplication& installed,
                                    const std::string& version) {
  // An Info.plist that cannot be read is a mismatch, not a failure to inspect, because it is the
  // candidate that is wrong.
  std::optional<PropertyListDictionary> info = PropertyListDictionary::readBundleInfo(candidate);
  if (!info) {
    throw InstallFailure::invalid(contract::kIdentityMismatchMessage)
        .withDetail("the update's " + (candidate / "Contents/Info.plist").string() + " cannot be read");
  }
  std::optional<std::string> identifier = info->string("CFBundleIdentifier");
  std::optional<std::string> shortVersion = info->string("CFBundleShortVersionString");
  // Builds the mismatch failure, naming the field, the expected text and what was found, with
  // "none" when the field is absent.
  const auto mismatch = [&](const char* field, const std::string& expected, const std::optional<std::string>& found) {
    return InstallFailure::invalid(contract::kIdentityMismatchMessage)
        .withDetail(std::string(field) + ": expected \"" + expected + "\", the update has " +
                    (found ? "\"" + *found + "\"" : std::string("none")));
  };
  // Equality is canonical, not case-insensitive, so "com.example.Mirelo" does not match
  // "com.example.mirelo".
  if (!identifier || !canonicallyEqual(*identifier, installed.identifier)) {
    throw mismatch("CFBundleIdentifier", installed.identifier, identifier);
  }
  // The candidate must carry exactly the requested version; a decomposed "2.0-béta" passes this
  // test against a composed request, and requireNewer then refuses it as non-ASCII.
  if (!shortVersion || !canonicallyEqual(*shortVersion, version)) {
    throw mismatch("CFBundleShortVersionString", version, shortVersion);
  }
  // The candidate's own text is ordered, not the requested string.
  requireNewer(*shortVersion, installed);
}

std::string codeHash(const codesign::StaticCode& code) {
  codesign::SigningInformation info;
  try {
    // A failure to read the signing information is re-thrown under the "cannot read signature"
    // message, keeping the original detail and code.
    info = code.signingInformation();
  } catch (const InstallFailure& error) {
    throw InstallFailure::invalid(contract::kCannotReadSignatureMessage)
        .withDetail(code.path().string() + ": " + error.what())
        .withCodeOf(error);
  }
  // With no code-directory hash there would be nothing to compare, so an empty hash is refused
  // rather than turned into empty text.
  if (info.unique.empty()) {
    throw InstallFailure::invalid(contract::kCannotReadSignatureMessage)
        .withDetail(code.path().string() + ": the signature has no code-directory hash");
  }
  // The result is two lower-case hex digits per byte; the tests expect 40 characters.
  return lowerHex(info.unique.data(), info.unique.size());
}

std::string inspectCodeHash(const std::filesystem::path& bundle) {
  // The StaticCode is created inside the try block and used after it, so that codeHash's own
  // failures keep their message and are not re-wrapped by this catch.
  std::optional<codesign::StaticCode> code;
  try {
    code.emplace(codesign::StaticCode::createWithPath(bundle));
  } catch (const InstallFailure& error) {
    throw InstallFailure::invalid(contract::kCannotReadSignatureMessage)
        .withDetail(bundle.string() + ": " + error.what())
        .withCodeOf(error);
  }
  return codeHash(*code);
}

void requireSignature(const std::filesystem::path& bundle, const codesign::Requirement& requirement,
                                     const std::string& cdhash) {
  // The same pattern as in inspectCodeHash keeps codeHash's failures outside this catch.
  std::optional<codesign::StaticCode> code;
  try {
    code.emplace(codesign::StaticCode::createWithPath(bundle));
    // Resources are skipped, so a changed resource file passes here; signing the bundle again
    // changes the hash and fails the comparison below.
    code->checkValidity(codesign::kDoNotValidateResources, &requirement);
  } catch (const InstallFailure& error) {
    throw InstallFailure::invalid(contract::kSignatureChangedMessage).withDetail(bundle.string() + ": " + error.what())
        .withCodeOf(error);
  }
  // The comparison is byte for byte, so `cdhash` must be lower-case hex as codeHash writes it; 40
  // zeros never match.
  if (const std::string found = codeHash(*code); found != cdhash) {
    throw InstallFailure::invalid(contract::kSignatureChangedMessage)
        .withDetail("the code-directory hash of " + bundle.string() + " is " + found + ", the record says " + cdhash);
  }
}

void requireValidCode(const std::filesystem::path& bundle, const codesign::Requirement& requirement,
                      const char* failure, const codesign::KnownDigests* known, std::string* statusBefore) {
  // Every architecture, all nested code and strict validation: the whole bundle, not just its main
  // executable.
  constexpr uint32_t kWholeCode = codesign::kCheckAllArchitectures | codesign::kCheckNestedCode | codesign::kStrictValidate;
  // The digest is taken before the check and refuses files that are open for writing, so a later
  // equal status digest shows that the checked content is unchanged.
  if (statusBefore != nullptr) {
    try {
      *statusBefore = statusDigest(bundle, nullptr, OpenWriters::kRefused);
    } catch (const InstallFailure& error) {
      throw InstallFailure::invalid(failure).withDetail(bundle.string() + ": " + error.message()).withCodeOf(error);
    } catch (const std::system_error& error) {
      throw InstallFailure::invalid(failure).because(error);
    }
  }
  try {
    codesign::StaticCode code = codesign::StaticCode::createWithPath(bundle);
    // `known` lets files whose digests it holds be compared by those digests.
    code.checkValidity(kWholeCode, &requirement, known);
  } catch (const InstallFailure& error) {
    // signatureDetail turns a requirement failure into advice and otherwise keeps the check's own
    // text.
    throw InstallFailure::invalid(failure).withDetail(signatureDetail(bundle, requirement, error)).withCodeOf(error);
  }
}

}  // namespace mirelo::install
