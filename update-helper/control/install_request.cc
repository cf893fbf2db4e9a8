#include "update-helper/control/install_request.h"

#include <nlohmann/json.hpp>

#include "contract/failure_reasons.h"
#include "update-helper/common/install_failure.h"

namespace mirelo {

InstallRequest decodeInstallRequest(std::string_view bytes, std::optional<std::string>* version) {
  const nlohmann::json document = contract::parseDocument(bytes);
  if (version != nullptr && document.is_object()) {
    const auto it = document.find("version");
    if (it != document.end() && it->is_string()) *version = it->get<std::string>();
  }
  try {
    return contract::decodeRecord<InstallRequest>(document);
  } catch (const contract::RecordError& error) {
    // The record's own refusal, as the detail: what it names and any code it kept.
    throw InstallFailure::invalid(contract::kInvalidRequestMessage).because(error);
  }
}

}  // namespace mirelo
