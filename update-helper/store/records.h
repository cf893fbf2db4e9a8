#pragma once

// The helper's side of the work directory's records. The records, their one decoder and
// encoder and the way their files are read are the contract's (contract/records.h); here
// they carry the helper's names, and a failed write becomes the helper's own message.

#include <filesystem>
#include <type_traits>

#include "contract/records.h"
#include "update-helper/install/prepared_candidate.h"

namespace mirelo {

using contract::encodeRecord;
using contract::kRecordSizeLimit;
using contract::PrepareRequest;
using contract::RecordError;
// Known to callers as PreparedStore::Claim.
using contract::StagingClaim;

// Reads a record file (contract::readRecord): throws std::system_error with the errno when
// the file cannot be read, RecordError when what is there is not the record. Never changes
// the disk.
template <class Record>
Record readRecord(const std::filesystem::path& path) {
  if constexpr (std::is_same_v<Record, PreparedCandidate>) {
    return PreparedCandidate{contract::readRecord<contract::PreparedRecord>(path)};
  } else {
    return contract::readRecord<Record>(path);
  }
}

// Replaces `destination` (a file directly inside its work directory) with the record,
// crash-safely (contract::writeRecordFile). Throws "Cannot record prepared update" when the
// temporary file cannot be created or renamed (it is removed; the old destination is
// untouched), the flush errors of install::syncFile (for the temporary file, which
// is then removed; for the folder, when the new record is already in place), or the JSON
// library's error for text that is not UTF-8 (nothing written).
template <class Record>
void writeRecord(const Record& record, const std::filesystem::path& destination);

extern template void writeRecord<PrepareRequest>(const PrepareRequest&, const std::filesystem::path&);
extern template void writeRecord<contract::PreparedRecord>(const contract::PreparedRecord&,
                                                           const std::filesystem::path&);
extern template void writeRecord<StagingClaim>(const StagingClaim&, const std::filesystem::path&);
extern template void writeRecord<contract::KeptRecord>(const contract::KeptRecord&, const std::filesystem::path&);

// A PreparedCandidate is written as the record it is.
inline void writeRecord(const PreparedCandidate& record, const std::filesystem::path& destination) {
  writeRecord<contract::PreparedRecord>(record, destination);
}

}  // namespace mirelo
