// The background preparation of a prepared update: everything slow happens here, while the
// application keeps running, so that a later session only has to re-prove the candidate.
//
// At every moment either no staging folder of this preparation exists, or "claim.json" or
// "prepared.json" names it (except between the folder's creation and the rename of
// "claim.json" into place), and every failure removes what it created.

#include <unistd.h>

#include <exception>
#include <optional>
#include <string>

#include "platform/path_text.h"
#include "update-helper/install/archive_inspection.h"
#include "update-helper/install/extraction.h"
#include "update-helper/install/identity.h"
#include "update-helper/install/inventory.h"
#include "update-helper/install/volume.h"
#include "update-helper/common/install_failure.h"
#include "update-helper/staging/child_processes.h"
#include "update-helper/staging/update_staging.h"
#include "update-helper/store/prepared_store.h"

namespace mirelo {
namespace {

namespace stdfs = std::filesystem;

// The installed bundle named by a request.
stdfs::path installedBundle(const std::string& executable) { return path_text::bundleOfExecutable(executable); }

void throwIfCancelled() { ChildProcesses::shared().checkCancelled(); }

}  // namespace

PreparedCandidate PreparedStore::prepare(const PrepareRequest& request, const delta::FallbackHandler& onFallback) {
  // Whatever an earlier preparation leaves behind is named by its record and tried again
  // by the next discard; this preparation goes on in a new staging folder either way.
  (void)discard();

  const InstalledApplication installed = install::inspectInstalled(installedBundle(request.executable));
  if (request.delta) {
    // The delta's own space check needs its manifest, which comes with the delta: it is
    // made once the delta is unpacked, inside the staging folder.
    throwIfCancelled();
    delta::Stage stage = delta::Stage::kInspection;
    try {
      return prepareWith(request, installed, [&](UpdateStaging& staging) {
        return delta::buildFromDelta(*request.delta, staging, installed, request.version, stage).bundle;
      });
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      if (delta::isPassedOn(error)) throw;
      if (onFallback) onFallback(delta::Fallback{stage, error});
    }
  }

  const stdfs::path archive = request.archive;
  const ArchiveContents contents = install::inspectArchive(archive);
  install::requireSpace(installed.parent, contents.bytes);
  throwIfCancelled();
  return prepareWith(request, installed, [&](UpdateStaging& staging) {
    return install::extract(archive, contents, staging, installed, request.version).bundle;
  });
}

PreparedCandidate PreparedStore::prepareWith(const PrepareRequest& request, const InstalledApplication& installed,
                                             const std::function<stdfs::path(UpdateStaging&)>& build) {
  UpdateStaging staging(installed.parent);
  const Claim claim{staging.directory().string(), static_cast<int64_t>(staging.device()), staging.inode()};
  try {
    write(claim, claimPath());

    const stdfs::path candidate = build(staging);
    throwIfCancelled();

    const std::string inventory = install::inventory(candidate);
    const std::string cdhash = install::inspectCodeHash(candidate);

    const uint64_t candidateInode = park(candidate, staging.directory());
    install::syncFile(staging.directory().string());

    PreparedCandidate record;
    record.schema = 1;
    record.version = request.version;
    record.tag = request.tag;
    record.target = installed.bundle.string();
    record.staging = claim.staging;
    record.stagingDevice = claim.stagingDevice;
    record.stagingInode = claim.stagingInode;
    record.bundle = candidate.filename().string();
    record.candidateInode = candidateInode;
    record.inventory = inventory;
    record.cdhash = cdhash;
    write(record, recordPath());
    ::unlink(claimPath().c_str());
    return record;
  } catch (...) {
    // The folder goes first; "claim.json" stays when it could not be removed, so that a
    // later discard can try again. The clean-up's own error never replaces the original.
    try {
      staging.cleanup(false);
      ::unlink(claimPath().c_str());
    } catch (...) {
    }
    throw;
  }
}

}  // namespace mirelo
