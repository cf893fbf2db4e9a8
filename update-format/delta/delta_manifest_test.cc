// The manifest decoder against what an attacker writes: every member checked for presence,
// type and range, nothing unknown accepted, and every path held to the rules of archive
// entries.

#include <array>
#include <functional>
#include <map>
#include <string>

#include <sys/resource.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "contract/failure_reasons.h"
#include "platform/install_failure.h"
#include "testing/test_support.h"
#include "update-format/delta/delta_manifest.h"

namespace mirelo::delta {
namespace {

using json = nlohmann::json;

const std::string kHash40(40, 'a');
const std::string kHash64(64, 'b');

json validManifest() {
  json items = json::array();
  // 0755 goes into the JSON text as the decimal number 493, which is also what the memory test
  // spells out.
  items.push_back({{"path", "Contents"}, {"kind", "folder"}, {"mode", 0755}});
  items.push_back({{"path", "Contents/Info.plist"}, {"kind", "file"}, {"mode", 0644}, {"size", 10},
                   {"sha256", kHash64}, {"source", "patched"}, {"basePath", "Contents/Info.plist"},
                   {"baseSha256", kHash64}, {"payload", "payloads/000001"}});
  // 0700 is the smallest folder mode that folderMode accepts.
  items.push_back({{"path", "Contents/MacOS"}, {"kind", "folder"}, {"mode", 0700}});
  items.push_back({{"path", "Contents/MacOS/Mirelo"}, {"kind", "file"}, {"mode", 0755}, {"size", 3},
                   {"sha256", kHash64}, {"source", "unchanged"}});
  // Its digest left to the base's seal, and taken from another place of the base.
  items.push_back({{"path", "Contents/MacOS/helper"}, {"kind", "file"}, {"mode", 0755}, {"size", 3},
                   {"source", "unchanged"}, {"basePath", "Contents/MacOS/Mirelo"}});
  // 0444 passes because a file needs only owner read. A size of 0 is within bounds.
  items.push_back({{"path", "Contents/new.txt"}, {"kind", "file"}, {"mode", 0444}, {"size", 0}, {"sha256", kHash64},
                   {"source", "new"}, {"payload", "payloads/000002"}});
  // Resolved from the folder "Contents", this target names Contents/MacOS/Mirelo and stays inside
  // the bundle.
  items.push_back({{"path", "Contents/current"}, {"kind", "link"}, {"target", "MacOS/Mirelo"}});
  items.push_back({{"path", "Contents/MacOS/tool"}, {"kind", "file"}, {"mode", 0755}, {"size", 7},
                   {"sha256", kHash64}, {"source", "patched"}, {"basePath", "Contents/MacOS/tool"},
                   {"baseSha256", kHash64}, {"payload", "payloads/000003"}, {"patch", "suffix"}});
  return {{"format", 1}, {"bundle", "Mirelo.app"}, {"base", kHash40}, {"target", std::string(40, 'c')},
          {"items", items}};
}

TEST(DeltaManifest, EncodesDeterministicallyAndDecodesWhatItEncoded) {
  // Indexes follow validManifest: 1 and 7 are patched, 3 and 4 unchanged, 5 new and 6 the link.
  const DeltaManifest decoded = decodeManifest(validManifest().dump());
  ASSERT_EQ(decoded.items.size(), 8u);
  EXPECT_EQ(decoded.items[1].source, Source::kPatched);
  // Item 1 has no "patch", which reads as the zstd prefix method.
  EXPECT_EQ(decoded.items[1].patch, PatchMethod::kZstdPrefix);
  EXPECT_EQ(decoded.items[7].patch, PatchMethod::kSuffix);
  EXPECT_EQ(decoded.items[3].source, Source::kUnchanged);
  // A base path left out is the item's own.
  EXPECT_EQ(decoded.items[3].basePath, "Contents/MacOS/Mirelo");
  // Left empty until resolveSealed fills it from the base's seal.
  EXPECT_EQ(decoded.items[4].sha256, "");
  EXPECT_EQ(decoded.items[4].basePath, "Contents/MacOS/Mirelo");
  EXPECT_EQ(decoded.items[5].mode, 0444u);
  EXPECT_EQ(decoded.items[6].target, "MacOS/Mirelo");
  const std::string encoded = encodeManifest(decoded);
  // nlohmann dumps object keys sorted and without whitespace, and encodeManifest leaves out item
  // 3's basePath and item 1's default patch method again. So the text matches byte for byte.
  EXPECT_EQ(encoded, validManifest().dump());
  EXPECT_EQ(decodeManifest(encoded), decoded);
}

// The tool and codec versions are optional: a manifest without them (as every delta made
// before them) reads as before, and one with them reads back to the same text.
TEST(DeltaManifest, ProducerAndCodecsAreOptionalAndReadBack) {
  EXPECT_EQ(decodeManifest(validManifest().dump()).producer, "");
  json noted = validManifest();
  noted["producer"] = "mirelo-delta 1.4.0";
  // 246 'z' characters plus " 1.5.4 ~!" (9 bytes) makes 255, one under kMaxNoteBytes. '~' is 0x7e,
  // the last character counted as printable.
  noted["codecs"] = std::string(kMaxNoteBytes - 10, 'z') + " 1.5.4 ~!";
  const DeltaManifest decoded = decodeManifest(noted.dump());
  EXPECT_EQ(decoded.producer, "mirelo-delta 1.4.0");
  EXPECT_EQ(decoded.codecs, noted["codecs"].get<std::string>());
  // The optional members sort among the others, so the dumped text matches the encoding.
  EXPECT_EQ(encodeManifest(decoded), noted.dump());
}

TEST(DeltaManifest, RefusesEveryMalformedOrHostileManifest) {
  const std::string path = "Unsafe archive path";
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    // Cases refused by path_validation override this with its own message, such as "Unsafe archive
    // path".
    std::string message = contract::kInvalidDeltaMessage;
  };
  // Returns a reference so that a case changes the item in place.
  auto item = [](json& m, size_t i) -> json& { return m["items"][i]; };
  // Each case makes one change to an otherwise valid manifest, so the refusal comes from one rule.
  // "an extra item member" gives an unchanged file a payload, which breaks requireMembers' count.
  // "the same path twice" and "paths equal but for case" pass the decoder's own checks and fall to
  // path_validation. "an item below a link" fails because Contents/current is not a folder item.
  const Case cases[] = {
      {"another format", [](json& m) { m["format"] = 2; }},
      {"format as text", [](json& m) { m["format"] = "1"; }},
      {"an unknown member", [](json& m) { m["compression"] = "none"; }},
      {"no target", [](json& m) { m.erase("target"); }},
      {"bundle with a slash", [](json& m) { m["bundle"] = "a/Mirelo.app"; }},
      {"bundle without .app", [](json& m) { m["bundle"] = "Mirelo"; }},
      {"bundle .app alone", [](json& m) { m["bundle"] = ".app"; }},
      {"bundle ..", [](json& m) { m["bundle"] = "...app/.."; }},
      {"upper-case hash", [](json& m) { m["base"] = std::string(40, 'A'); }},
      {"short hash", [](json& m) { m["target"] = std::string(39, 'a'); }},
      {"no items", [](json& m) { m["items"] = json::array(); }},
      {"items as an object", [](json& m) { m["items"] = json::object(); }},
      {"an item that is a string", [&](json& m) { item(m, 0) = "Contents"; }},
      {"an unknown kind", [&](json& m) { item(m, 0)["kind"] = "device"; }},
      {"an unknown source", [&](json& m) { item(m, 3)["source"] = "download"; }},
      {"an extra item member", [&](json& m) { item(m, 3)["payload"] = "payloads/9"; }},
      {"a missing item member", [&](json& m) { item(m, 1).erase("baseSha256"); }},
      {"a negative size", [&](json& m) { item(m, 1)["size"] = -1; }},
      {"a fractional size", [&](json& m) { item(m, 1)["size"] = 1.5; }},
      {"a size as text", [&](json& m) { item(m, 1)["size"] = "10"; }},
      {"a size as a boolean", [&](json& m) { item(m, 1)["size"] = true; }},
      {"a size beyond the bound", [&](json& m) { item(m, 1)["size"] = kMaxItemSize + 1; }},
      {"a size beyond 64 bits", [&](json& m) { item(m, 1)["size"] = 1e30; }},
      {"group-writable file", [&](json& m) { item(m, 1)["mode"] = 0664; }},
      {"set-uid file", [&](json& m) { item(m, 3)["mode"] = 04755; }},
      {"file its owner cannot read", [&](json& m) { item(m, 5)["mode"] = 0200; }},
      {"folder its owner cannot enter", [&](json& m) { item(m, 2)["mode"] = 0600; }},
      {"sticky folder", [&](json& m) { item(m, 0)["mode"] = 01755; }},
      {"digest with upper case", [&](json& m) { item(m, 1)["sha256"] = std::string(64, 'B'); }},
      {"a parent path", [&](json& m) { item(m, 5)["path"] = "Contents/../new.txt"; }},
      {"an absolute path", [&](json& m) { item(m, 5)["path"] = "/Contents/new.txt"; }},
      {"an empty piece", [&](json& m) { item(m, 5)["path"] = "Contents//new.txt"; }},
      {"a dot piece", [&](json& m) { item(m, 5)["path"] = "Contents/./new.txt"; }},
      {"a NUL byte", [&](json& m) { item(m, 5)["path"] = std::string("Contents/n\0w", 12); }},
      {"a backslash", [&](json& m) { item(m, 5)["path"] = "Contents/..\\..\\x"; }, path},
      {"a line feed", [&](json& m) { item(m, 5)["path"] = "Contents/a\nb"; }, path},
      {"the same path twice", [&](json& m) { item(m, 5)["path"] = "Contents/Info.plist"; }, path},
      {"paths equal but for case", [&](json& m) { item(m, 5)["path"] = "Contents/INFO.plist"; }, path},
      {"an item before its folder", [&](json& m) { std::swap(item(m, 2), item(m, 3)); }},
      {"an item in a folder never listed", [&](json& m) { item(m, 5)["path"] = "Other/new.txt"; }},
      {"an item below a link", [&](json& m) { item(m, 5)["path"] = "Contents/current/new.txt"; }},
      {"a link out of the bundle", [&](json& m) { item(m, 6)["target"] = "../../../etc/passwd"; },
       "Archive link escapes bundle"},
      {"an absolute link", [&](json& m) { item(m, 6)["target"] = "/etc/passwd"; }, "Unsafe archive link"},
      {"an empty link", [&](json& m) { item(m, 6)["target"] = ""; }},
      {"a link target too long", [&](json& m) { item(m, 6)["target"] = std::string(kMaxLinkTarget + 1, 'a'); }},
      {"a base path out of the bundle", [&](json& m) { item(m, 3)["basePath"] = "../../etc/passwd"; }},
      {"a base path with a backslash", [&](json& m) { item(m, 3)["basePath"] = "..\\x"; }, path},
      {"a payload out of its folder", [&](json& m) { item(m, 5)["payload"] = "../manifest.zst"; }},
      {"a payload used twice", [&](json& m) { item(m, 5)["payload"] = "payloads/000001"; }},
      {"a patched item without its digest", [&](json& m) { item(m, 1).erase("sha256"); }},
      {"a new item without its digest", [&](json& m) { item(m, 5).erase("sha256"); }},
      {"a digest as a number", [&](json& m) { item(m, 3)["sha256"] = 7; }},
      {"a base path as a number", [&](json& m) { item(m, 4)["basePath"] = 7; }},
      {"an unknown member instead of the digest", [&](json& m) { item(m, 4)["sha512"] = kHash64; }},
      {"an unchanged item without its size", [&](json& m) { item(m, 4).erase("size"); }},
      {"a patch method as a number", [&](json& m) { item(m, 7)["patch"] = 1; }},
      {"a patch method as null", [&](json& m) { item(m, 7)["patch"] = nullptr; }},
      {"an unknown patch method", [&](json& m) { item(m, 7)["patch"] = "bsdiff"; }},
      {"the default patch method named", [&](json& m) { item(m, 7)["patch"] = "zstd"; }},
      {"a patch method on an unchanged file", [&](json& m) { item(m, 3)["patch"] = "suffix"; }},
      {"a patch method on a new file", [&](json& m) { item(m, 5)["patch"] = "suffix"; }},
      {"a patch method on a folder", [&](json& m) { item(m, 2)["patch"] = "suffix"; }},
      {"a producer as a number", [](json& m) { m["producer"] = 1; }},
      {"an empty producer", [](json& m) { m["producer"] = ""; }},
      {"a producer with a line feed", [](json& m) { m["producer"] = "mirelo-delta\n1.0"; }},
      {"codecs beyond the bound", [](json& m) { m["codecs"] = std::string(kMaxNoteBytes + 1, 'z'); }},
      {"codecs as an object", [](json& m) { m["codecs"] = json{{"zstd", "1.5"}}; }},
      {"codecs with a byte above ASCII", [](json& m) { m["codecs"] = "zstd \xc3\xa9"; }},
  };
  // A fresh manifest for each case keeps one change from hiding another. The detail is printed
  // only when the message differs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json manifest = validManifest();
    c.change(manifest);
    try {
      // Reaching the next line means the manifest was decoded and the case failed.
      decodeManifest(manifest.dump());
      ADD_FAILURE() << "decoded";
    } catch (const InstallFailure& failure) {
      EXPECT_EQ(failure.message(), c.message) << failure.detail();
    }
  }
  // "" and "{" are not JSON, "[]" is a list where none belongs, "null" is not an object, and
  // {"format":1} lacks the other members.
  for (const char* text : {"", "[]", "{", "null", "{\"format\":1}"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(decodeManifest(text), InstallFailure);
  }
}

TEST(DeltaManifest, DigestsLeftToTheBaseSealAreTakenFromIt) {
  DeltaManifest manifest = decodeManifest(validManifest().dump());
  std::map<std::string, std::array<unsigned char, 32>> sealed;
  // Only item 4 lacks a digest, and its basePath is Contents/MacOS/Mirelo, so this is the only
  // entry looked up.
  sealed["Contents/MacOS/Mirelo"].fill(0xcd);
  resolveSealed(manifest, sealed);
  std::string expected;
  // 32 bytes of 0xcd written as lower-case hex give 64 characters.
  for (int i = 0; i < 32; ++i) expected += "cd";
  EXPECT_EQ(manifest.items[4].sha256, expected);
  // A digest that the manifest gives is kept as it is.
  EXPECT_EQ(manifest.items[3].sha256, kHash64);

  DeltaManifest unsealed = decodeManifest(validManifest().dump());
  try {
    // With an empty seal, item 4's base path is not found and resolveSealed throws.
    resolveSealed(unsealed, {});
    ADD_FAILURE() << "resolved";
  } catch (const InstallFailure& failure) {
    EXPECT_EQ(failure.message(), contract::kInvalidDeltaMessage);
  }
}

// Whatever shape a hostile manifest of the largest size takes, decoding it holds little more
// than its text: the decoded items, not a parsed document of millions of small values.
TEST(DeltaManifest, MemoryStaysNearTheTextWhateverItsShape) {
  // Repeats `piece` for as long as the whole text stays under kMaxManifestBytes. So each text
  // passes the size check, and any refusal has to come from the streaming checks.
  const auto filled = [](const std::string& head, const std::string& piece, const std::string& tail) {
    std::string text = head;
    text.reserve(kMaxManifestBytes);
    while (text.size() + piece.size() + tail.size() + 1 < kMaxManifestBytes) text += piece;
    // Drops the comma after the last piece so the list stays valid JSON up to its end.
    if (text.back() == ',') text.pop_back();
    return text + tail;
  };
  const std::string head = R"({"format":1,"bundle":"Mirelo.app","base":")" + kHash40 + R"(","target":")" + kHash40 +
                           R"(","items":[)";
  struct Case {
    const char* name;
    std::string text;
  };
  // Each text is refused early. The first at its first number in an item's place, the second at
  // the unknown key "p", and the fourth at the list at the top. Each link item in the third is 49
  // bytes, so the text holds several hundred thousand items and is refused when the count passes
  // kMaxItems.
  const Case cases[] = {
      {"a list of numbers in an item's place", filled(head + "[", "0,", "]]}")},
      {"an item of many members", filled(head + R"({"path":"Contents","kind":"folder","mode":493)", R"(,"p":0)", "}]}")},
      {"the largest list of items", filled(head + R"({"path":"Contents","kind":"folder","mode":493},)",
                                            R"({"kind":"link","path":"Contents/a","target":"b"},)", "]}")},
      {"a list of numbers at the top", filled("[", "0,", "]")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The outcome comes back as "refused N" or "decoded N", which is split at the space below.
    const std::string outcome = testing::runInChild([&] {
      struct rusage before {};
      ::getrusage(RUSAGE_SELF, &before);
      std::string result = "decoded";
      try {
        decodeManifest(c.text);
      } catch (const InstallFailure&) {
        result = "refused";
      }
      struct rusage after {};
      ::getrusage(RUSAGE_SELF, &after);
      // ru_maxrss is a peak, so the difference is how far decoding raised the peak above what had
      // already been reached.
      const long grownMiB = (after.ru_maxrss - before.ru_maxrss) / 1024;
      return result + " " + std::to_string(grownMiB);
    });
    const size_t space = outcome.find(' ');
    ASSERT_NE(space, std::string::npos) << outcome;
    // Every one of these texts is invalid, so a decode would mean a check was missed.
    EXPECT_EQ(outcome.substr(0, space), "refused");
    EXPECT_LT(std::stol(outcome.substr(space + 1)), 96) << "MiB beyond the text";
  }
}

TEST(DeltaManifest, RefusesTooManyItems) {
  json manifest = validManifest();
  json& items = manifest["items"];
  // Starting from the eight valid items, this adds kMaxItems - 7 links, one more than allowed.
  // Each link has its own path and a target inside the bundle, so only the count can fail.
  for (size_t i = items.size(); i <= kMaxItems; ++i) {
    items.push_back({{"path", "Contents/l" + std::to_string(i)}, {"kind", "link"}, {"target", "MacOS"}});
  }
  EXPECT_THROW(decodeManifest(manifest.dump()), InstallFailure);
}

}  // namespace
}  // namespace mirelo::delta
