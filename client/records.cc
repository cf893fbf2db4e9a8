#include "mirelo/update_records.h"

#include <sstream>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "client/files.h"
#include "contract/records.h"
#include "contract/work_directory.h"

namespace mirelo::client {

namespace fs = std::filesystem;

namespace {

// The record at `path` by the contract's reader and decoder; nothing when the file cannot
// be read or is not the record.
template <class Record>
std::optional<Record> recordAt(const fs::path& path) {
  try {
    return contract::readRecord<Record>(path);
  } catch (const std::system_error&) {
    return std::nullopt;
  } catch (const contract::RecordError&) {
    return std::nullopt;
  }
}

contract::PrepareRequest toContract(const PrepareRequest& request) {
  contract::PrepareRequest record{request.archive.string(), request.executable.string(), request.version, request.tag};
  if (request.delta) record.delta = request.delta->string();
  return record;
}

contract::InstallRequest toContract(const InstallRequest& request) {
  contract::InstallRequest record;
  record.archive = request.archive.string();
  record.executable = request.executable.string();
  record.version = request.version;
  record.pid = request.pid;
  if (request.prepared) record.prepared = request.prepared->string();
  if (request.delta) record.delta = request.delta->string();
  return record;
}

}  // namespace

std::string encodeRequest(const PrepareRequest& request) { return contract::recordText(toContract(request)); }

std::string encodeRequest(const InstallRequest& request) { return contract::recordText(toContract(request)); }

std::optional<Failure> readFailure(const fs::path& folder) {
  const auto record = recordAt<contract::FailureRecord>(folder / contract::kFailureFile);
  if (!record) return std::nullopt;
  // Helpers before the detail member wrote none; a detail of the wrong type is left out.
  return Failure{record->stage, record->reason, record->detail.value_or("")};
}

std::optional<PreparedRecord> readPrepared(const fs::path& file) {
  const auto record = recordAt<contract::PreparedRecord>(file);
  if (!record) return std::nullopt;
  PreparedRecord r;
  r.schema = record->schema;
  r.version = record->version;
  r.tag = record->tag;
  r.target = record->target;
  r.staging = record->staging;
  r.bundle = record->bundle;
  r.inventory = record->inventory;
  r.cdhash = record->cdhash;
  r.stagingDevice = record->stagingDevice;
  r.stagingInode = record->stagingInode;
  r.candidateInode = record->candidateInode;
  return r;
}

std::optional<InstallRequest> readInstallRequest(const fs::path& folder) {
  const auto record = recordAt<contract::InstallRequest>(folder / contract::kInstallRequestFile);
  if (!record) return std::nullopt;
  InstallRequest request;
  request.archive = record->archive;
  request.executable = record->executable;
  request.version = record->version;
  request.pid = static_cast<pid_t>(record->pid);
  if (record->prepared) request.prepared = fs::path(*record->prepared);
  if (record->delta) request.delta = fs::path(*record->delta);
  return request;
}

std::vector<LauncherEvent> readEvents(const fs::path& parent) {
  std::vector<LauncherEvent> events;
  for (const std::string_view name : {contract::kRotatedEventLog, contract::kEventLog}) {
    const auto text = readSmallFile(parent / name, contract::kEventLogSizeLimit);
    if (!text) continue;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
      // A line still being appended by another process has no line feed yet.
      if (lines.eof()) break;
      contract::EventRecord record;
      try {
        record = contract::decodeRecord<contract::EventRecord>(
            nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false));
      } catch (const contract::RecordError&) {
        continue;
      }
      LauncherEvent event;
      event.schema = record.schema;
      event.id = std::move(record.id);
      event.outcome = std::move(record.outcome);
      event.stage = std::move(record.stage);
      event.at = std::move(record.at);
      event.version = std::move(record.version);
      event.kind = std::move(record.kind);
      event.rotated = name == contract::kRotatedEventLog;
      events.push_back(std::move(event));
    }
  }
  return events;
}

}  // namespace mirelo::client
