#pragma once

// "native-install.json": what the desktop application asks the foreground session to
// install, written into the session directory before the session starts. The record and
// its decoder are the contract's (contract/records.h); here a request that is not one
// becomes the session's failure.

#include <optional>
#include <string>
#include <string_view>

#include "contract/records.h"

namespace mirelo {

using contract::InstallRequest;

// Decodes a request from the bytes of the file. The top level must be an object with
// "archive", "executable" and "version" as strings and "pid" as a whole number that fits a
// signed 32-bit integer exactly; "prepared" is used when it is a string; "delta", when
// present, must be a string that begins with "/"; other members are ignored. Throws "Invalid update request" (its detail names the member) for a document
// that breaks any of that, and the JSON library's error for bytes that are not a JSON
// document. `version`, when given, receives the "version" member as soon as the document
// is an object with a string there, also when the request turns out to be invalid.
InstallRequest decodeInstallRequest(std::string_view bytes, std::optional<std::string>* version = nullptr);

// Reads the whole file at `path` as the session reads its request
// (contract::readInstallRequestBytes).
inline std::string readWholeFile(const std::string& path) { return contract::readInstallRequestBytes(path); }

}  // namespace mirelo
