// Feeds arbitrary bytes to the record decoders that the helper and the client share
// (contract/records.h: "request.json", "prepared.json", "claim.json", "adopted.json",
// "failure.json" and a line of the event log) and checks them against the record rules read
// a second way: a document decodes exactly when every key is present with the right JSON
// type and range, a decoded record re-encodes to exactly its keys and decodes back to the
// same value, and every prepared record also reads as the claim it contains. A document
// that is not a record fails only as contract::RecordError.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "contract/records.h"

namespace {

using Json = nlohmann::json;
using mirelo::fuzz::require;
namespace contract = mirelo::contract;

// The record in `document`, or nothing when the decoder refuses it as not the record;
// anything else it throws escapes and fails the run.
template <class Record>
std::optional<Record> decoded(const Json& document) {
  try {
    return contract::decodeRecord<Record>(document);
  } catch (const contract::RecordError&) {
    return std::nullopt;
  }
}

constexpr double kExactLimit = 9007199254740992.0;  // 2^53

bool isString(const Json& object, const char* key) { return object.contains(key) && object.at(key).is_string(); }

// Whole numbers in [low, high]: digits exactly, a fraction or exponent form only below 2^53.
bool isWhole(const Json& object, const char* key, long double low, long double high) {
  if (!object.contains(key)) return false;
  const Json& value = object.at(key);
  long double v = 0;
  if (value.is_number_unsigned()) {
    v = static_cast<long double>(value.get<uint64_t>());
  } else if (value.is_number_integer()) {
    v = static_cast<long double>(value.get<int64_t>());
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) >= kExactLimit) return false;
    v = d;
  } else {
    return false;
  }
  return v >= low && v <= high;
}

constexpr long double kInt64Low = static_cast<long double>(std::numeric_limits<int64_t>::min());
constexpr long double kInt64High = static_cast<long double>(std::numeric_limits<int64_t>::max());
constexpr long double kUint64High = static_cast<long double>(std::numeric_limits<uint64_t>::max());

bool referenceRequest(const Json& j) {
  return j.is_object() && isString(j, "archive") && isString(j, "executable") && isString(j, "version") &&
         isString(j, "tag") && (!j.contains("delta") || isString(j, "delta"));
}
bool referenceClaim(const Json& j) {
  return j.is_object() && isString(j, "staging") && isWhole(j, "stagingDevice", kInt64Low, kInt64High) &&
         isWhole(j, "stagingInode", 0, kUint64High);
}
bool referenceFailure(const Json& j) { return j.is_object() && isString(j, "stage") && isString(j, "reason"); }
bool referenceEvent(const Json& j) {
  return j.is_object() && isWhole(j, "schema", kInt64Low, kInt64High) && isString(j, "id") &&
         isString(j, "outcome") && isString(j, "stage") && isString(j, "at");
}
bool referenceCandidate(const Json& j) {
  return referenceClaim(j) && isWhole(j, "schema", kInt64Low, kInt64High) && isString(j, "version") &&
         isString(j, "tag") && isString(j, "target") && isString(j, "bundle") &&
         isWhole(j, "candidateInode", 0, kUint64High) && isString(j, "inventory") && isString(j, "cdhash");
}

std::set<std::string> keysOf(const Json& j) {
  std::set<std::string> keys;
  for (const auto& item : j.items()) keys.insert(item.key());
  return keys;
}

// The value encodes to an object with exactly `keys`, survives the text form, and decodes
// back to itself.
template <class Record>
void requireRoundTrip(const Record& record, const std::set<std::string>& keys) {
  const Json encoded = contract::encodeRecord(record);
  require(encoded.is_object() && keysOf(encoded) == keys, "an encoded record has exactly its keys");
  const std::optional<Record> again = decoded<Record>(Json::parse(encoded.dump()));
  require(again.has_value() && *again == record, "a decoded record re-encodes to an equal record");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Json document = Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return 0;

  const auto request = decoded<contract::PrepareRequest>(document);
  const auto claim = decoded<contract::StagingClaim>(document);
  const auto candidate = decoded<contract::PreparedRecord>(document);
  const auto failure = decoded<contract::FailureRecord>(document);
  const auto event = decoded<contract::EventRecord>(document);
  require(request.has_value() == referenceRequest(document), "request.json decodes exactly by the key rules");
  require(claim.has_value() == referenceClaim(document), "claim.json decodes exactly by the key rules");
  require(candidate.has_value() == referenceCandidate(document), "prepared.json decodes exactly by the key rules");
  require(failure.has_value() == referenceFailure(document), "failure.json decodes exactly by the key rules");
  require(event.has_value() == referenceEvent(document), "an event line decodes exactly by the key rules");

  if (request) {
    require(request->archive == document.at("archive").get<std::string>() &&
                request->executable == document.at("executable").get<std::string>() &&
                request->version == document.at("version").get<std::string>() &&
                request->tag == document.at("tag").get<std::string>(),
            "request values are the document's");
    require(request->delta.has_value() == document.contains("delta"), "\"delta\" is read exactly when present");
    if (request->delta) {
      requireRoundTrip(*request, {"archive", "executable", "version", "tag", "delta"});
    } else {
      requireRoundTrip(*request, {"archive", "executable", "version", "tag"});
    }
  }
  if (claim) {
    require(claim->staging == document.at("staging").get<std::string>(), "the claimed path is the document's");
    requireRoundTrip(*claim, {"staging", "stagingDevice", "stagingInode"});
  }
  if (candidate) {
    require(claim.has_value(), "every prepared record reads as a claim");
    require(candidate->staging == claim->staging && candidate->stagingDevice == claim->stagingDevice &&
                candidate->stagingInode == claim->stagingInode,
            "a prepared record and its claim name the same folder");
    requireRoundTrip(*candidate, {"schema", "version", "tag", "target", "staging", "stagingDevice", "stagingInode",
                                  "bundle", "candidateInode", "inventory", "cdhash"});
  }
  // The optional members are taken exactly when they are strings.
  const auto optionalString = [&](const char* key) -> std::optional<std::string> {
    if (!isString(document, key)) return std::nullopt;
    return document.at(key).get<std::string>();
  };
  if (failure) {
    require(failure->stage == document.at("stage").get<std::string>() &&
                failure->reason == document.at("reason").get<std::string>() &&
                failure->detail == optionalString("detail"),
            "failure values are the document's");
    std::set<std::string> keys = {"stage", "reason"};
    if (failure->detail) keys.insert("detail");
    requireRoundTrip(*failure, keys);
  }
  if (event) {
    require(event->version == optionalString("version") && event->kind == optionalString("kind"),
            "an event's optional members are the document's strings");
    std::set<std::string> keys = {"schema", "id", "outcome", "stage", "at"};
    if (event->version) keys.insert("version");
    if (event->kind) keys.insert("kind");
    requireRoundTrip(*event, keys);
  }
  return 0;
}
