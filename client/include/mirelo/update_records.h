#pragma once

// The files the application and the update helper exchange, as typed values. Everything
// read here was written by another process and is treated as untrusted: a record that is a
// link, too large, not JSON or of the wrong shape is absent.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <mirelo/client_export.h>

namespace mirelo::client {

// request.json: what a background preparation should prepare.
struct PrepareRequest {
  std::filesystem::path archive;     // absolute, ends in ".zip"
  std::filesystem::path executable;  // the installed bundle's Contents/MacOS/<name>
  std::string version;
  std::string tag;
  // A delta archive (made by mirelo-delta) from the installed version; the helper builds
  // from it when it can and from "archive" otherwise.
  std::optional<std::filesystem::path> delta = std::nullopt;
};

// native-install.json: what a foreground session should install.
struct InstallRequest {
  std::filesystem::path archive;
  std::filesystem::path executable;
  std::string version;
  pid_t pid = 0;  // the running application, whose exit allows the swap
  std::optional<std::filesystem::path> prepared;  // a preparation directory to adopt from
  std::optional<std::filesystem::path> delta = std::nullopt;  // a delta archive, tried before "archive"
};

// failure.json: why the last run on a work directory failed, as the helper recorded it.
struct Failure {
  std::string stage;   // "background", "preparing", "replacement-or-relaunch", "cleanup"
  std::string reason;  // "Not enough disk space", "native-error-2", or a fixed message
  std::string detail;  // what to fix: names, expected and found values; empty when not recorded
};

// prepared.json: the candidate a successful preparation parked.
struct PreparedRecord {
  int64_t schema = 0;
  std::string version, tag, target, staging, bundle, inventory, cdhash;
  int64_t stagingDevice = 0;
  uint64_t stagingInode = 0, candidateInode = 0;
};

// One line of the launcher event log.
struct LauncherEvent {
  int64_t schema = 0;
  std::string id, outcome, stage, at;
  std::optional<std::string> version;
  std::optional<std::string> kind;
  bool rotated = false;  // read from launcher-events.1.jsonl
};

MIRELO_CLIENT_API std::string encodeRequest(const PrepareRequest& request);
MIRELO_CLIENT_API std::string encodeRequest(const InstallRequest& request);

// Records are read from `folder`; nothing when absent or unusable. native-install.json is
// read as the helper's session reads it (through a link, and larger than the other records).
MIRELO_CLIENT_API std::optional<Failure> readFailure(const std::filesystem::path& folder);
MIRELO_CLIENT_API std::optional<PreparedRecord> readPrepared(const std::filesystem::path& file);
MIRELO_CLIENT_API std::optional<InstallRequest> readInstallRequest(const std::filesystem::path& folder);

// Both generations of the event log in `parent`, oldest first. Lines that are not whole JSON
// objects of the log's shape are skipped.
MIRELO_CLIENT_API std::vector<LauncherEvent> readEvents(const std::filesystem::path& parent);

}  // namespace mirelo::client
