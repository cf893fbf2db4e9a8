#pragma once

// failure.json as the helper's tests read it back.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/test_support.h"
#include "update-helper/eventlog/event_log.h"

namespace mirelo::testing {

// The record in `file` without what follows from the rest or is free text: "code", which must
// be the reason's event kind, and "detail", which must be a string when present. The tests
// hold "stage" and "reason" to their exact texts.
inline nlohmann::json failureRecordAt(const std::filesystem::path& file) {
  nlohmann::json record = nlohmann::json::parse(readFile(file));
  if (record.contains("detail")) {
    EXPECT_TRUE(record["detail"].is_string());
    record.erase("detail");
  }
  EXPECT_TRUE(record.contains("code")) << record.dump();
  if (record.contains("code") && record.contains("reason") && record["reason"].is_string()) {
    EXPECT_EQ(record["code"], eventKind(record["reason"].get<std::string>())) << record.dump();
    record.erase("code");
  }
  return record;
}

}  // namespace mirelo::testing
