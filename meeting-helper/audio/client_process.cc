/*
 * Works out which process each audio client belongs to, and reads a sandboxed process's
 * application id. establishPids takes a client's verified pid when it has one. Otherwise it trusts
 * the declared pid when a host process running the declared program holds enough connections for
 * every claim that names it. Failing that, it looks for sandboxed processes whose innermost pid is
 * the declared one. Only capturing clients are entered in the result. flatpakApplicationID reads
 * the process's .flatpak-info and hands the text to parseFlatpakInfo, which takes the name key of
 * the [Application] section.
 */
#include "meeting-helper/audio/client_process.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>
#include <unordered_map>
#include <utility>

namespace mirelo {
namespace {

// These cap the bytes read from .flatpak-info and the length of an application id that is
// accepted.
constexpr size_t kFlatpakInfoLimit = 64 * 1024;
constexpr size_t kApplicationIDLimit = 255;

bool isApplicationIDCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
}

// Strips spaces and tabs at both ends and a carriage return at the end, so lines ending in CR LF
// read like plain ones.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

}  // namespace

// A client that cannot be placed without doubt is left out rather than guessed. For example, take
// capturing clients 7 and 2 that both declare pid 5 running x, with no host pid 5 running x, and
// sandboxed x processes 40 and 30 whose inner pid is 5. Client 2 gets 30 and client 7 gets 40,
// both marked kNamespaceGroup.
std::map<std::uint32_t, EstablishedPid> establishPids(const std::vector<ClientClaim>& claims,
                                                      const std::vector<ConnectedProcess>& connected) {
  std::map<std::uint32_t, EstablishedPid> result;
  std::unordered_map<std::int32_t, const ConnectedProcess*> byPid;
  for (const auto& process : connected) byPid[process.pid] = &process;
  auto nested = [](const ConnectedProcess& process) { return process.innermostPid != process.pid; };

  // Counted over all unverified claims, capturing or not, so a host process is trusted only when
  // its connections cover every client that names it.
  std::unordered_map<std::int32_t, int> declarations;
  for (const auto& claim : claims) {
    if (!claim.verifiedPid && claim.declaredPid) ++declarations[*claim.declaredPid];
  }

  std::set<std::int32_t> taken;
  std::map<std::pair<std::int32_t, std::string>, std::vector<const ClientClaim*>> groups;
  for (const auto& claim : claims) {
    if (claim.verifiedPid) {
      if (claim.capturing) result[claim.client] = {*claim.verifiedPid, Establishment::kVerified};
      continue;
    }
    // A claim with no declared pid or an empty binary cannot be matched, so it is dropped.
    if (!claim.declaredPid || claim.declaredBinary.empty()) continue;
    const std::int32_t declared = *claim.declaredPid;
    auto found = byPid.find(declared);
    // A sandboxed process running the same program whose inner pid is the declared one
    // makes the declaration ambiguous.
    bool alsoNested = std::any_of(connected.begin(), connected.end(), [&](const ConnectedProcess& process) {
      return nested(process) && process.innermostPid == declared && process.binary == claim.declaredBinary;
    });
    bool onHost = found != byPid.end() && found->second->binary == claim.declaredBinary;
    if (onHost && alsoNested) continue;
    // Putting the pid in taken keeps a process already given to declared claims from also becoming
    // a sandboxed candidate below.
    if (onHost && declarations[declared] <= found->second->connections) {
      if (claim.capturing) result[claim.client] = {declared, Establishment::kDeclared};
      taken.insert(declared);
      continue;
    }
    groups[{declared, claim.declaredBinary}].push_back(&claim);
  }

  for (auto& [key, members] : groups) {
    const auto& [declared, binary] = key;
    std::vector<std::int32_t> candidates;
    for (const auto& process : connected) {
      if (nested(process) && process.innermostPid == declared && process.binary == binary &&
          !taken.contains(process.pid)) {
        candidates.push_back(process.pid);
      }
    }
    if (candidates.size() == 1) {
      // One sandboxed process may hold several clients (one that plays, one that records):
      // each capturing member is that process, as long as it holds a connection for every
      // member, so that no other process's claim is pinned on it.
      const auto process = std::find_if(connected.begin(), connected.end(),
                                        [&](const ConnectedProcess& p) { return p.pid == candidates.front(); });
      if (static_cast<int>(members.size()) > process->connections) continue;
      for (const ClientClaim* member : members) {
        if (member->capturing) result[member->client] = {candidates.front(), Establishment::kNamespace};
      }
      continue;
    }
    // Several candidates can only be paired one to one, and only when there are exactly as many of
    // them as members.
    if (candidates.size() != members.size()) continue;
    // With a member that is not capturing, which of the processes capture cannot be told.
    if (!std::all_of(members.begin(), members.end(), [](const ClientClaim* c) { return c->capturing; })) continue;
    // Pairing pids in ascending order with members in client order gives a fixed assignment; with
    // more than one member it is marked kNamespaceGroup.
    std::sort(candidates.begin(), candidates.end());
    std::sort(members.begin(), members.end(), [](const ClientClaim* a, const ClientClaim* b) { return a->client < b->client; });
    Establishment how = members.size() == 1 ? Establishment::kNamespace : Establishment::kNamespaceGroup;
    for (size_t i = 0; i < members.size(); ++i) result[members[i]->client] = {candidates[i], how};
  }
  return result;
}

std::optional<std::string> parseFlatpakInfo(const std::string& text) {
  bool inApplication = false;
  size_t at = 0;
  // The <= lets a last line without a line feed be read; a trailing line feed yields one extra
  // empty line, which is skipped.
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line = trimmed(std::string_view(text).substr(at, end - at));
    at = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other section header ends the [Application] section.
      inApplication = line == "[Application]";
      continue;
    }
    auto equals = line.find('=');
    if (!inApplication || equals == std::string_view::npos || trimmed(line.substr(0, equals)) != "name") continue;
    std::string_view name = trimmed(line.substr(equals + 1));
    // The first name key decides: an empty, over-long or badly formed value fails the whole parse,
    // and no later name is tried.
    if (name.empty() || name.size() > kApplicationIDLimit ||
        !std::all_of(name.begin(), name.end(), isApplicationIDCharacter)) {
      return std::nullopt;
    }
    return std::string(name);
  }
  return std::nullopt;
}

// Returns nothing when the read yields no text, or when the text holds no acceptable name.
std::optional<std::string> flatpakApplicationID(pid_t pid, const std::string& root) {
  const std::optional<std::string> text = readFileInRootOf(pid, ".flatpak-info", kFlatpakInfoLimit, root);
  if (!text) return std::nullopt;
  return parseFlatpakInfo(*text);
}

}  // namespace mirelo
