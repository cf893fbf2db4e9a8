#pragma once

// A candidate bundle verified in full in a staging folder of its own beside the installed
// application, and the ways one is made: from an update archive, by any builder (a delta),
// by re-proving one that a background preparation parked, or by proving a previous version
// that an earlier exchange left in its folder. Installing (atomic_install.h) takes nothing
// else, so it never knows where its candidate came from.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "update-helper/install/extraction.h"
#include "update-helper/install/identity.h"

namespace mirelo {

class ChildProcesses;
class UpdateStaging;
struct PreparedCandidate;

struct StagedCandidate {
  // The application the candidate replaces, as inspected before the candidate was made.
  InstalledApplication installed;
  // Owns the staging folder; only its cleanup() ever removes it.
  std::unique_ptr<UpdateStaging> staging;
  // The bundle inside the staging folder and its status digest, taken right before its
  // whole signature was checked.
  install::VerifiedCandidate verified;
};

// Runs once a new staging folder exists and before anything is built into it, so that the
// caller can record it.
using StagingCreated = std::function<void(const UpdateStaging&)>;

namespace install {

// Removes a failed candidate's staging folder; an error of that removal never replaces the
// error that ended the candidate, so it is dropped.
void discardQuietly(UpdateStaging& staging) noexcept;

// A new staging folder beside `installed`, `created` told of it, and the candidate that
// `build` makes and verifies in it. Whatever fails removes the folder again (an error of
// that removal never replaces the build's) and throws.
StagedCandidate stageBuilt(const InstalledApplication& installed, const StagingCreated& created,
                           const std::function<VerifiedCandidate(UpdateStaging&)>& build);

// Whether the volume's room is required before an archive is extracted, or only watched
// while it is: a background preparation refuses to start without room for the archive's
// content, a session's extraction is watched instead (extraction.h).
enum class SpaceCheck { kWatched, kRequiredFirst };

// The candidate from the update archive at `archive`: vetted (archive_inspection.h), then
// extracted and verified by extract() in a new staging folder.
StagedCandidate stageArchive(ChildProcesses& work, const std::filesystem::path& archive,
                             const InstalledApplication& installed, const std::string& version,
                             const StagingCreated& created, SpaceCheck space = SpaceCheck::kWatched);

// The candidate that a background preparation parked, re-proven: the record against the
// request and the installed application at `target` ("Prepared update does not match"), the
// staging folder's identity, the parked folder ("Prepared update changed"), identity and
// version, the signature against the installed application's requirement without its
// resources and the code-directory hash ("Prepared update signature changed"), the inventory
// digest ("Prepared update changed"), and last the whole signature with every file read
// ("Prepared update changed"). Once the staging folder is adopted, every failure removes it.
// Cancelled (InstallFailure::cancelled()) between its steps and inside the inventory walk.
StagedCandidate stageParked(ChildProcesses& work, const PreparedCandidate& record, const std::filesystem::path& target,
                            const std::string& version);

// The previous version that an earlier exchange left in its staging folder `staging`
// (recorded with `device` and `inode`): the folder's name and identity are proven ("Unexpected
// update folder", "Update folder identity changed"), it must sit beside the installed
// application at `target`, and the bundle of the installed application's name in it must hold
// in full, strictly and with nested code, against the installed application's requirement
// or, when it was signed with one of the installed application's former keys (a key its
// lineage rotated away from), against the same identifier with that key ("Previous version
// changed"). Nothing here removes the folder: it holds the one copy of the
// previous version.
StagedCandidate stagePrevious(const std::filesystem::path& staging, int64_t device, uint64_t inode,
                              const std::filesystem::path& target);

}  // namespace install
}  // namespace mirelo
