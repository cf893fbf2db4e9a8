/*
 * Encodes a record to text and hands it to the contract's crash-safe writer, which reports through
 * an out-parameter the step it was on. A std::system_error from the writer is rethrown as an
 * InstallFailure whose message depends on that step, with the original error as its cause.
 */
#include "update-helper/store/records.h"

#include "contract/failure_reasons.h"
#include "platform/fs.h"
#include "update-helper/common/install_failure.h"

namespace mirelo {

template <class Record>
void writeRecord(const Record& record, const std::filesystem::path& destination) {
  // Text that is not UTF-8 makes the library throw here, before anything is written.
  const std::string bytes = contract::recordText(record);
  // If the writer throws without moving the step on, the failure gets the cannot-record message.
  fs::AtomicWriteStep failedStep = fs::AtomicWriteStep::kWrite;
  try {
    contract::writeRecordFile(destination, bytes, &failedStep);
  } catch (const std::system_error& error) {
    switch (failedStep) {
      case fs::AtomicWriteStep::kWrite:
      case fs::AtomicWriteStep::kRename:
        throw InstallFailure::invalid(contract::kCannotRecordMessage).because(error);
      case fs::AtomicWriteStep::kOpenFolder:
        throw InstallFailure::invalid(contract::kCannotOpenFileMessage).because(error);
      case fs::AtomicWriteStep::kFlushFile:
      case fs::AtomicWriteStep::kFlushFolder:
        throw InstallFailure::invalid(contract::kCannotFlushFileMessage).because(error);
    }
    // Reached only for a step value no case lists; the original error then propagates unchanged.
    throw;
  }
}

template void writeRecord<PrepareRequest>(const PrepareRequest&, const std::filesystem::path&);
template void writeRecord<contract::PreparedRecord>(const contract::PreparedRecord&, const std::filesystem::path&);
template void writeRecord<StagingClaim>(const StagingClaim&, const std::filesystem::path&);
template void writeRecord<contract::KeptRecord>(const contract::KeptRecord&, const std::filesystem::path&);

}  // namespace mirelo
