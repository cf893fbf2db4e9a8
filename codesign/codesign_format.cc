/*
 * Writes and reads the two text files of a signature, the code directory and the resource seal,
 * and holds the file helpers that signing and checking share: hashing a file by descriptor,
 * hashing a file opened beneath a folder with its mode checked, finding nested bundles, and
 * reading link targets. Each encoder writes its fields in the fixed order that its parser demands.
 * Each parser throws through malformed at the first thing that departs from that order. Percent
 * and hex decoding accept one spelling per value, so an accepted file encodes back to the same
 * bytes.
 */
#include "codesign/codesign_format.h"


#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/errno_error.h"
#include "platform/tree.h"

namespace mirelo::codesign::format {
namespace {

// The parsers compare the whole first line with these texts, so a file with any other first line
// is malformed.
const char kDirectoryMagic[] = "mirelo-code-directory 2";
const char kSealMagic[] = "mirelo-resource-seal 2";

// Every parse failure goes through here, so the message names only the kind of file, such as
// "malformed code directory", never the line at fault.
[[noreturn]] void malformed(const char* what) { throw InstallFailure::invalid(std::string("malformed ") + what); }

// Escapes exactly the bytes that would break the one-line, space-separated format: every byte
// below 0x21 (space included), '%' and 0x7F; "My App" becomes "My%20App". Bytes from 0x80 up pass
// unchanged.
std::string percentEncode(std::string_view text) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x21 || c == '%' || c == 0x7F) {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Lower-case digits only unless anyCase, so that fromHex by default accepts one spelling of each
// digest.
int hexValue(char c, bool anyCase) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (anyCase && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only for percent escapes, whose digits the encoder writes in upper case.
int upperHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Refuses a raw byte that the encoder would have escaped, a truncated escape, and an escape of a
// byte the encoder leaves plain. "My%20App" decodes to "My App", but "My%41pp" is refused because
// 'A' (0x41) is never escaped.
std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x21 || c == 0x7F) return std::nullopt;
    if (c != '%') {
      out += static_cast<char>(c);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    // The encoder writes upper-case digits only; a lower-case escape would be a second
    // text for the same name.
    int high = upperHexValue(text[i + 1]);
    int low = upperHexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    unsigned char decoded = static_cast<unsigned char>(high * 16 + low);
    // Only bytes that the encoder escapes may be escaped, so each text has one encoding.
    if (!(decoded < 0x21 || decoded == '%' || decoded == 0x7F)) return std::nullopt;
    out += static_cast<char>(decoded);
    // With the loop's own increment, this steps past the '%' and both of its digits.
    i += 2;
  }
  return out;
}

// Splits text into lines; every line must end in "\n".
std::vector<std::string_view> lines(std::string_view bytes, const char* what) {
  std::vector<std::string_view> result;
  size_t start = 0;
  // A last line without "\n" makes the text malformed, so cut-off text is refused. Empty input
  // gives no lines, which both parsers then refuse because they need the first line.
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) malformed(what);
    result.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

// "<label> <rest>" -> rest.
std::string_view field(std::string_view line, std::string_view label, const char* what) {
  // The label must be followed by one space and at least one more byte, so "identifier " with
  // nothing after it is malformed.
  if (line.size() <= label.size() + 1 || line.substr(0, label.size()) != label || line[label.size()] != ' ') {
    malformed(what);
  }
  return line.substr(label.size() + 1);
}

template <size_t N>
std::array<unsigned char, N> digestField(std::string_view text, const char* what) {
  // Needs exactly 2N lower-case hex digits; a 32-byte digest needs 64.
  std::optional<std::string> raw = fromHex(text, N);
  if (!raw) malformed(what);
  std::array<unsigned char, N> digest{};
  std::memcpy(digest.data(), raw->data(), N);
  return digest;
}

// Four octal digits from the low twelve bits, so a mode of 0755 becomes "0755"; the file-type bits
// are dropped.
std::string modeText(mode_t mode) {
  char text[5] = {static_cast<char>('0' + ((mode >> 9) & 7)), static_cast<char>('0' + ((mode >> 6) & 7)),
                  static_cast<char>('0' + ((mode >> 3) & 7)), static_cast<char>('0' + (mode & 7)), '\0'};
  return text;
}

// Exactly four octal digits. The value is then tested as the mode of a regular file, so
// well-formed text such as "4755" or "0664" is still malformed.
mode_t modeField(std::string_view text, const char* what) {
  if (text.size() != 4) malformed(what);
  mode_t mode = 0;
  for (char c : text) {
    if (c < '0' || c > '7') malformed(what);
    mode = mode * 8 + static_cast<mode_t>(c - '0');
  }
  if (refusedMode(S_IFREG | mode)) malformed(what);
  return mode;
}

// Cuts "a b rest" at its first space.
std::pair<std::string_view, std::string_view> firstWord(std::string_view text, const char* what) {
  // Everything after the first space stays in the second part. An empty first word gets through
  // here and is refused by the digest or mode check that follows.
  size_t space = text.find(' ');
  if (space == std::string_view::npos) malformed(what);
  return {text.substr(0, space), text.substr(space + 1)};
}

}  // namespace

// Links return before any bit is tested. The tests run in a fixed order, so a mode that breaks
// several rules reports the set-id or sticky reason first.
std::optional<std::string> refusedMode(mode_t mode) {
  if (S_ISLNK(mode)) return std::nullopt;
  if ((mode & (S_ISUID | S_ISGID | S_ISVTX)) != 0) return "has a set-id or sticky bit";
  if ((mode & (S_IWGRP | S_IWOTH)) != 0) return "is writable by group or others";
  if (S_ISDIR(mode) && (mode & S_IRWXU) != S_IRWXU) return "is a folder without full access for its owner";
  return std::nullopt;
}

// "Contents/PlugIns/Foo.appex" passes. "Contents/PlugIns/" fails the length test, and
// "Contents/PlugIns/a/b" fails because another slash follows the prefix.
bool isNestedBundlePlace(std::string_view path) {
  for (const char* folder : kNestedFolders) {
    std::string prefix = std::string("Contents/") + folder + "/";
    if (path.size() > prefix.size() && path.substr(0, prefix.size()) == prefix &&
        path.find('/', prefix.size()) == std::string_view::npos) {
      return true;
    }
  }
  return false;
}

std::string toHex(std::string_view bytes) {
  return lowerHex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// The length is checked first, so text of the wrong length never decodes, whatever its digits.
std::optional<std::string> fromHex(std::string_view text, size_t size, bool anyCase) {
  if (text.size() != size * 2) return std::nullopt;
  std::string raw(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    int high = hexValue(text[2 * i], anyCase);
    int low = hexValue(text[2 * i + 1], anyCase);
    if (high < 0 || low < 0) return std::nullopt;
    raw[i] = static_cast<char>(high * 16 + low);
  }
  return raw;
}

// Space and bytes from 0x80 up are allowed; in the file the space is percent-encoded.
bool isValidIdentifier(std::string_view identifier) {
  if (identifier.empty()) return false;
  for (unsigned char c : identifier) {
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') return false;
  }
  return true;
}

// An embedded NUL is refused because the name would be cut short wherever it is passed on as a C
// string.
bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Gives six lines, or seven when a lineage digest is present, in the order that parseDirectory
// checks by position.
std::string encodeDirectory(const Directory& directory) {
  std::string out;
  out += kDirectoryMagic;
  out += "\nidentifier " + percentEncode(directory.identifier);
  out += "\nkey " + lowerHex(directory.key);
  out += "\ninfo-plist " + lowerHex(directory.infoPlist) + " " + modeText(directory.infoPlistMode);
  if (directory.executable) {
    out += "\nexecutable " + lowerHex(directory.executableDigest) + " " + modeText(directory.executableMode) + " " +
           percentEncode(*directory.executable);
  } else {
    out += "\nexecutable none";
  }
  out += "\nresources " + lowerHex(directory.resources);
  if (directory.lineage) out += "\nlineage " + lowerHex(*directory.lineage);
  out += "\n";
  return out;
}

Directory parseDirectory(std::string_view bytes) {
  const char* what = "code directory";
  std::vector<std::string_view> all = lines(bytes, what);
  // Six lines without a lineage, seven with one; any other count is malformed.
  if ((all.size() != 6 && all.size() != 7) || all[0] != kDirectoryMagic) malformed(what);
  Directory directory;
  std::optional<std::string> identifier = percentDecode(field(all[1], "identifier", what));
  if (!identifier || !isValidIdentifier(*identifier)) malformed(what);
  directory.identifier = std::move(*identifier);
  directory.key = digestField<32>(field(all[2], "key", what), what);
  auto [plistDigest, plistMode] = firstWord(field(all[3], "info-plist", what), what);
  directory.infoPlist = digestField<32>(plistDigest, what);
  directory.infoPlistMode = modeField(plistMode, what);
  std::string_view executable = field(all[4], "executable", what);
  // Otherwise the line holds three words: digest, mode and encoded name. The name must decode to
  // one plain component, so it can hold no "/" and cannot be "." or "..".
  if (executable != "none") {
    auto [digest, rest] = firstWord(executable, what);
    auto [mode, encodedName] = firstWord(rest, what);
    directory.executableDigest = digestField<32>(digest, what);
    directory.executableMode = modeField(mode, what);
    std::optional<std::string> name = percentDecode(encodedName);
    if (!name || !isPlainName(*name)) malformed(what);
    directory.executable = std::move(*name);
  }
  directory.resources = digestField<32>(field(all[5], "resources", what), what);
  if (all.size() == 7) directory.lineage = digestField<32>(field(all[6], "lineage", what), what);
  return directory;
}

// Walks the map in key order, the byte order of the paths, which gives the strictly ascending
// lines that parseSeal requires. Folders are written with no digest and no mode.
std::string encodeSeal(const Seal& seal) {
  std::string out = kSealMagic;
  out += '\n';
  for (const auto& [path, entry] : seal) {
    switch (entry.kind) {
      case SealKind::kFile: out += "file " + toHex(entry.digest) + " " + modeText(entry.mode) + " "; break;
      case SealKind::kLink: out += "link " + toHex(entry.digest) + " "; break;
      case SealKind::kFolder: out += "folder "; break;
      case SealKind::kNested: out += "nested " + toHex(entry.digest) + " "; break;
    }
    out += percentEncode(path) + "\n";
  }
  return out;
}

Seal parseSeal(std::string_view bytes) {
  const char* what = "resource seal";
  std::vector<std::string_view> all = lines(bytes, what);
  if (all.empty() || all[0] != kSealMagic) malformed(what);
  Seal seal;
  const std::string* previous = nullptr;
  for (size_t i = 1; i < all.size(); ++i) {
    std::string_view line = all[i];
    size_t space = line.find(' ');
    if (space == std::string_view::npos) malformed(what);
    std::string_view label = line.substr(0, space);
    std::string_view rest = line.substr(space + 1);
    // Starts as a folder with no digest and mode 0; each label changes only what differs from
    // that.
    SealEntry entry{SealKind::kFolder, {}, 0};
    size_t digestBytes = 32;
    if (label == "file") {
      entry.kind = SealKind::kFile;
    } else if (label == "link") {
      entry.kind = SealKind::kLink;
    } else if (label == "folder") {
      digestBytes = 0;
    } else if (label == "nested") {
      entry.kind = SealKind::kNested;
      // A nested bundle is named by its 20-byte cdhash, which is 40 hex digits.
      digestBytes = kCdhashBytes;
    } else {
      malformed(what);
    }
    if (digestBytes != 0) {
      auto [digestText, afterDigest] = firstWord(rest, what);
      std::optional<std::string> digest = fromHex(digestText, digestBytes);
      if (!digest) malformed(what);
      entry.digest = std::move(*digest);
      rest = afterDigest;
    }
    if (entry.kind == SealKind::kFile) {
      auto [modeText, afterMode] = firstWord(rest, what);
      entry.mode = modeField(modeText, what);
      rest = afterMode;
    }
    std::optional<std::string> path = percentDecode(rest);
    // The decoded path must not be empty and must not begin or end with '/', so it is always
    // relative to the bundle.
    if (!path || path->empty() || path->front() == '/' || path->back() == '/') malformed(what);
    if (entry.kind == SealKind::kNested && !isNestedBundlePlace(*path)) malformed(what);
    // Checks every component, the last one too, since start may reach the size. "a//b" fails on
    // its empty middle component, and "." or ".." fails anywhere.
    for (size_t start = 0; start <= path->size();) {
      size_t slash = path->find('/', start);
      if (slash == std::string::npos) slash = path->size();
      if (!isPlainName(std::string_view(*path).substr(start, slash - start))) malformed(what);
      start = slash + 1;
    }
    // Each path must be strictly greater than the one before, so duplicate or unsorted lines are
    // malformed. The pointer stays valid because std::map nodes do not move when later entries are
    // inserted.
    if (previous != nullptr && !(*previous < *path)) malformed(what);
    auto inserted = seal.emplace(std::move(*path), std::move(entry));
    previous = &inserted.first->first;
  }
  return seal;
}

// Raw bytes, not hex: the first 20 of the 32-byte SHA-256.
std::string cdhashOf(std::string_view directoryBytes) {
  Sha256Digest digest = Sha256::of(directoryBytes);
  return std::string(reinterpret_cast<const char*>(digest.data()), kCdhashBytes);
}

}  // namespace mirelo::codesign::format

namespace mirelo::codesign::format {

// Takes the type from fstat of this descriptor before any read, so a folder or device is refused
// unread. Stat and read errors become InstallFailure::invalid that keeps their error code.
Sha256Digest hashRegularFile(int fd, const std::string& what) {
  struct stat status;
  try {
    status = fs::statOf(fd);
  } catch (const std::system_error& error) {
    throw InstallFailure::invalid(what + " is not a regular file").withCodeOf(error);
  }
  if (!S_ISREG(status.st_mode)) throw InstallFailure::invalid(what + " is not a regular file");
  // 262144 bytes per read; reading stops when readSome returns 0.
  constexpr size_t kChunk = 1u << 18;
  // Not thread-local: the helper loads this code with dlopen, so a thread-local would live in
  // dynamic TLS, which the sanitizers' leak check cannot always walk at exit.
  const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kChunk);
  Sha256 hash;
  for (;;) {
    size_t n = 0;
    try {
      n = fs::readSome(fd, buffer.get(), kChunk);
    } catch (const std::system_error& error) {
      throw InstallFailure::invalid(what + " cannot be read: " + error.code().message()).withCodeOf(error);
    }
    if (n == 0) return hash.finish();
    hash.update(buffer.get(), n);
  }
}

// The mode is taken from the same descriptor that was hashed, so digest and mode describe one file
// even if the path is replaced in between. A set-id file is refused before the mode is cut to its
// 0777 bits.
FileDigest hashBeneath(int folderFd, const std::string& relative) {
  UniqueFd fd;
  try {
    fd = openFileBeneath(folderFd, relative);
  } catch (const std::system_error& error) {
    throw InstallFailure::invalid(relative + " cannot be opened: " + error.code().message()).withCodeOf(error);
  }
  FileDigest result;
  result.digest = hashRegularFile(fd.get(), relative);
  struct stat status;
  try {
    status = fs::statOf(fd.get());
  } catch (const std::system_error& error) {
    throw InstallFailure::invalid(relative + " cannot be examined").withCodeOf(error);
  }
  if (std::optional<std::string> refused = refusedMode(status.st_mode)) throw InstallFailure::invalid(relative + " " + *refused);
  result.mode = status.st_mode & 0777;
  return result;
}

// Any error opening one of the four places skips that place, not only its absence. skipDescendants
// is called for each entry, so only the direct entries of a place are looked at.
void forEachNestedBundle(int bundleFd, const std::function<void(const std::string& path, UniqueFd folder)>& visit) {
  for (const char* folderName : kNestedFolders) {
    const std::string place = std::string("Contents/") + folderName;
    UniqueFd placeFd;
    try {
      placeFd = openFolderBeneath(bundleFd, place);
    } catch (const std::system_error&) {
      continue;
    }
    TreeWalk walk(std::move(placeFd), false);
    while (const WalkEntry* entry = walk.next()) {
      walk.skipDescendants();
      if (!entry->isDirectory()) continue;
      const std::string plist = std::string(entry->name) + "/" + kInfoPlist;
      const std::optional<struct stat> status = fs::tryStatAt(entry->parentFd, plist);
      if (!status || !S_ISREG(status->st_mode)) {
        continue;
      }
      // The Info.plist test went through the name; the folder must not be a link either.
      visit(place + "/" + entry->name, openFolderBeneath(entry->parentFd, entry->name));
    }
  }
}

// Only the link's target text is read.
std::string linkTarget(int folderFd, const char* name) { return fs::readLinkAt(folderFd, name); }

}  // namespace mirelo::codesign::format
