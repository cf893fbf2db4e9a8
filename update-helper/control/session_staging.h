#pragma once

// The records of a session directory that name its staging folder, for the folder's whole
// life: "adopted.json" (a claimed preparation) or "staging.json" (a folder the session made
// for the archive), then "previous.json" once the swap has put the previous version into it.
// Each has the keys of "claim.json" (path, device, inode) and is written as the claim is:
// a flushed temporary file renamed into place and the folder flushed, before the folder is
// used for what the record says.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "contract/records.h"

#include "update-helper/eventlog/event_log.h"

namespace mirelo {

class UpdateStaging;

// The CFBundleShortVersionString of the bundle at `bundle`; nothing when its Info.plist
// cannot be read or has none.
std::optional<std::string> bundleVersion(const std::filesystem::path& bundle);

// "staging.json" in `session` for a folder that was just made; throws as writeRecord does.
void recordSessionStaging(const std::filesystem::path& session, const UpdateStaging& staging);
// "previous.json" in `session`: the folder now holds the previous version.
void recordPreviousVersion(const std::filesystem::path& session, const UpdateStaging& staging);
// Removes "previous.json" and flushes the folder: the folder no longer holds the previous
// version (it was swapped back). Throws the errno of the removal or the flush.
void forgetPreviousVersion(const std::filesystem::path& session);
// "kept.json" in `session`: the previous version that "previous.json" names stays after the
// new version confirmed its start, for going back to it; `record` names what the session
// installed. Throws as writeRecord does.
void recordKeptVersion(const std::filesystem::path& session, const contract::KeptRecord& record);
// Removes "kept.json" and flushes the folder. Throws the errno of the removal or the flush.
void forgetKeptVersion(const std::filesystem::path& session);
// Removes "staging.json" and "previous.json" once their folder `removed` is gone, after
// flushing the folder that held it. Never throws: a record left naming a removed folder is
// forgotten by the next discard.
void forgetSessionStaging(const std::filesystem::path& session, const std::filesystem::path& removed) noexcept;

// What a discard did with the staging folders that a work directory's records name
// ("discarded.json").
using DiscardReport = contract::DiscardRecord;

// Removes every staging folder that the session records of `directory` name, each only
// once it is proven to be the recorded folder (name, place beside the application of
// "native-install.json" when there is one, type, identity, owner and mode), and forgets
// "staging.json" and "previous.json" once their folder is gone ("adopted.json" stays, as
// it always does). Until "phase" reads exactly "complete", a folder that holds or may hold
// the previous version stays with its records, reported as "Update start not confirmed":
// the one "previous.json" names, and one that "staging.json" or "adopted.json" names after
// the session may have exchanged ("ready" and "phase" present) unless it is proven to hold
// only the candidate (an adopted candidate by its inode; one made from the archive by its
// version, which the installed application does not have). A record that cannot be read,
// that names another place or a folder whose identity changed, or whose folder cannot be
// removed, is kept with its folder, and an event line in `events` (outcome
// "update-staging-kept", stage "discard", the reason as kind) says why. A previous version
// kept for going back ("kept.json") goes like any other once "phase" reads "complete": a
// discard of its directory is how it is dropped, and "kept.json" goes with it. The caller
// holds the directory's lock. Never throws.
DiscardReport discardSessionStaging(const std::filesystem::path& directory, const EventLog& events) noexcept;

// Writes `report` as "discarded.json" into `directory`, replacing it in one rename; a
// report that cannot be written is dropped. Only for a directory that held session records:
// a preparation directory gets no file from a discard.
void writeDiscardReport(const std::filesystem::path& directory, const DiscardReport& report) noexcept;

}  // namespace mirelo
