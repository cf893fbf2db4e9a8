#include "update-helper/store/records.h"

#include "platform/fs.h"
#include "update-helper/common/install_failure.h"
#include "update-helper/install/install_messages.h"

namespace mirelo {

template <class Record>
void writeRecord(const Record& record, const std::filesystem::path& destination) {
  // Text that is not UTF-8 makes the library throw here, before anything is written.
  const std::string bytes = contract::recordText(record);
  try {
    contract::writeRecordFile(destination, bytes);
  } catch (const fs::AtomicWriteError& error) {
    switch (error.step()) {
      case fs::AtomicWriteError::Step::kWrite:
      case fs::AtomicWriteError::Step::kRename:
        throw InstallFailure::invalid("Cannot record prepared update");
      case fs::AtomicWriteError::Step::kOpenFolder:
        throw InstallFailure::invalid(install::kCannotOpenFileMessage);
      case fs::AtomicWriteError::Step::kFlushFile:
      case fs::AtomicWriteError::Step::kFlushFolder:
        throw InstallFailure::invalid(install::kCannotFlushFileMessage);
    }
    throw;
  }
}

template void writeRecord<PrepareRequest>(const PrepareRequest&, const std::filesystem::path&);
template void writeRecord<contract::PreparedRecord>(const contract::PreparedRecord&, const std::filesystem::path&);
template void writeRecord<StagingClaim>(const StagingClaim&, const std::filesystem::path&);

}  // namespace mirelo
