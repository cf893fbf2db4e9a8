// The background preparation of a prepared update: everything slow happens here, while the
// application keeps running, so that a later session only has to re-prove the candidate.
//
// At every moment either no staging folder of this preparation exists, or "claim.json" or
// "prepared.json" names it (except between the folder's creation and the rename of
// "claim.json" into place), and every failure removes what it created.

#include <optional>
#include <string>

#include "platform/path_text.h"
#include "platform/fs.h"
#include "update-helper/install/identity.h"
#include "update-helper/install/inventory.h"
#include "update-helper/install/volume.h"
#include "update-helper/staging/child_processes.h"
#include "update-helper/staging/update_staging.h"
#include "update-helper/store/candidate_pipeline.h"
#include "update-helper/store/prepared_store.h"

namespace mirelo {

PreparedCandidate PreparedStore::prepare(ChildProcesses& work, const PrepareRequest& request,
                                         const std::function<void(const SourceFallback&)>& onFallback) {
  // Whatever an earlier preparation leaves behind is named by its record and tried again
  // by the next discard; this preparation goes on in a new staging folder either way.
  (void)discard();

  CandidateRequest wanted;
  wanted.target = path_text::bundleOfExecutable(request.executable);
  wanted.version = request.version;
  wanted.delta = request.delta;
  wanted.archive = request.archive;
  // The preparation runs beside the application, which keeps writing to the same volume.
  wanted.archiveSpace = install::SpaceCheck::kRequiredFirst;
  wanted.installed = install::inspectInstalled(wanted.target);

  // "claim.json" names each staging folder from its creation until "prepared.json" does, or
  // until the folder is gone again; it stays when the folder could not be removed, so that
  // a later discard can try again.
  std::optional<Claim> claimed;
  PreparedCandidate record;
  CandidateHandlers handlers;
  handlers.created = [&](const UpdateStaging& staging) {
    claimed = Claim{staging.directory().string(), static_cast<int64_t>(staging.device()), staging.inode()};
    write(*claimed, claimPath());
  };
  handlers.verified = [&](StagedCandidate& staged) {
    work.checkCancelled();
    record = park(request, staged);
    (void)fs::removeFile(claimPath().string());
  };
  handlers.abandoned = [&] {
    if (claimed && !fs::identityOf(claimed->staging)) (void)fs::removeFile(claimPath().string());
    claimed.reset();
  };
  handlers.fellBack = onFallback;
  (void)obtainCandidate(work, wanted, handlers);
  return record;
}

PreparedCandidate PreparedStore::park(const PrepareRequest& request, const StagedCandidate& staged) const {
  const std::filesystem::path& candidate = staged.verified.bundle;
  const UpdateStaging& staging = *staged.staging;
  const std::string inventory = install::inventory(candidate);
  const std::string cdhash = install::inspectCodeHash(candidate);

  const uint64_t candidateInode = mirelo::park(candidate, staging.directory());
  install::syncFile(staging.directory().string());

  PreparedCandidate record;
  record.schema = 1;
  record.version = request.version;
  record.tag = request.tag;
  record.target = staged.installed.bundle.string();
  record.staging = staging.directory().string();
  record.stagingDevice = static_cast<int64_t>(staging.device());
  record.stagingInode = staging.inode();
  record.bundle = candidate.filename().string();
  record.candidateInode = candidateInode;
  record.inventory = inventory;
  record.cdhash = cdhash;
  write(record, recordPath());
  return record;
}

}  // namespace mirelo
