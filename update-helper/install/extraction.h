#pragma once

// Extraction of a vetted archive into its staging folder, with the verification and the
// flushes that make the candidate trustworthy and durable.

#include <filesystem>
#include <string>

#include "update-helper/install/archive_inspection.h"
#include "update-helper/install/identity.h"

namespace mirelo {

class ChildProcesses;
class UpdateStaging;

namespace install {

// A candidate bundle that has just been verified in full, and its status digest
// (inventory.h statusDigest) taken right before: while the bundle's status digest stays
// this one, it holds exactly what was verified.
struct VerifiedCandidate {
  std::filesystem::path bundle;
  std::string status;
};

// extract: unpacks `archive` into `into` with the system's unzip (run as `work`'s), requires
// the candidate's identity and version and its full signature against the installed
// application's requirement ("Update signature mismatch"), flushes every file and folder of
// it and the volume, and returns the candidate bundle. A cancellation of `work` is noticed
// before the flushes and every 256 flushed files (InstallFailure::cancelled()). On failure the staging
// folder may hold part of the extraction; removing it is the caller's.
VerifiedCandidate extract(ChildProcesses& work, const std::filesystem::path& archive, const ArchiveContents& contents,
                          UpdateStaging& into, const InstalledApplication& installed, const std::string& version);

// The first half of extract: unpacks the vetted `archive` with unzip into `folder` (a
// relative path, "." for the staging folder itself) inside `into`, watched for space and
// for writing more than the archive declared, and requires that what came out is the
// inspected bundle holding only files, folders and the listed links. Throws like extract.
void unpackArchive(ChildProcesses& work, const std::filesystem::path& archive, const ArchiveContents& contents,
                   UpdateStaging& into, const std::string& folder);

// The second half of extract, for a candidate built in `into` by any means: identity and
// version, the full signature against the installed requirement ("Update signature
// mismatch"), and the flushes of every file and folder of it and of the volume. `known`
// holds the digests of files that the builder hashed as it wrote them (see
// codesign::KnownDigests). Returns the candidate's status digest taken right before the
// signature was checked. Throws like extract.
std::string verifyCandidate(ChildProcesses& work, const std::filesystem::path& candidate, UpdateStaging& into,
                            const InstalledApplication& installed, const std::string& version,
                            const codesign::KnownDigests* known = nullptr);

}  // namespace install
}  // namespace mirelo
