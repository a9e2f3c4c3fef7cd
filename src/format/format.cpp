/*
 * Translates between the names of files or subfolders and the names of their entries in a
 * checksums256 folder, and parses a checksum file's text. The recognisers strip a fixed prefix or
 * suffix and answer with views into the caller's characters, so the argument must outlive the
 * result. The builders run the other way, and most of them first take the path apart with
 * splitPath.
 */
#include "format/format.hpp"

#include <cstdio>
#include <random>

namespace {

constexpr std::string_view kTemporaryStart = ".sha256sweep-";
constexpr std::string_view kTemporaryEnd = ".tmp";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string_view> withoutSuffix(std::string_view entry, std::string_view suffix) {
  // Using <= turns down an entry that is the suffix alone, so a returned name is never empty.
  if (entry.size() <= suffix.size() || !entry.ends_with(suffix)) return std::nullopt;
  return entry.substr(0, entry.size() - suffix.size());
}

}  // namespace

bool isSelected(const plat::Entry& entry, std::int64_t limit) {
  if (!entry.hasMetadata || entry.size >= limit) return false;
  return entry.kind == plat::Kind::file || entry.kind == plat::Kind::link;
}

std::optional<Digest> parseChecksum(std::string_view content) {
  // CRLF has to be tried first: it ends in '\n' too, and removing just that would leave a '\r'
  // that fails the length check.
  if (content.ends_with("\r\n")) {
    content.remove_suffix(2);
  } else if (content.ends_with('\n')) {
    content.remove_suffix(1);
  }
  Digest digest;
  // The exact length keeps both indices below in range.
  if (content.size() != 2 * digest.size()) return std::nullopt;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = hexValue(content[2 * i]);
    const int low = hexValue(content[2 * i + 1]);
    // Checked before the shift, since -1 marks a character that is no digit. For "af" the next
    // line gives 10 << 4 | 15 = 175.
    if (high < 0 || low < 0) return std::nullopt;
    digest[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return digest;
}

std::optional<std::string_view> checksumOf(std::string_view entry) {
  return withoutSuffix(entry, kSuffix);
}

std::optional<std::string_view> folderOf(std::string_view entry) {
  return withoutSuffix(entry, kFolderSuffix);
}

bool isTemporary(std::string_view entry) {
  return entry.starts_with(kTemporaryStart) && entry.ends_with(kTemporaryEnd);
}

std::string temporaryTag(std::string_view share) {
  std::random_device device;
  // The braces widen the first draw to 64 bits before the shift, so the second fills the empty low
  // half.
  const std::uint64_t value = (std::uint64_t{device()} << 32) ^ device();
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  if (share.empty()) return text;
  return std::string(share).append(1, '-').append(text);
}

std::string_view temporaryShare(std::string_view entry) {
  if (!isTemporary(entry)) return {};
  entry.remove_prefix(kTemporaryStart.size());
  // "3of8-TAG-5.tmp" is cut to "3of8" here; without a share, the first '-' comes after the random
  // digits.
  const auto share = entry.substr(0, entry.find('-'));
  // DIGITS "of" DIGITS; a random TAG is hexadecimal digits alone, which hold no 'o'.
  const auto of = share.find("of");
  const auto digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // The npos test must come first, because npos + 2 wraps to 1 and substr(1) throws on an empty
  // share.
  if (of == std::string_view::npos || !digits(share.substr(0, of)) || !digits(share.substr(of + 2)))
    return {};
  return share;
}

void appendTemporaryName(std::string& out, std::string_view tag, std::uint64_t n) {
  out.append(kTemporaryStart).append(tag).append(1, '-').append(std::to_string(n));
  out.append(kTemporaryEnd);
}

std::pair<std::string_view, std::string_view> splitPath(std::string_view path) {
  // Without a '/', npos + 1 wraps to 0. "a/b/c" gives 4, hence "a/b/" and "c".
  const auto cut = path.rfind('/') + 1;  // 0 in the folder checked itself
  return {path.substr(0, cut), path.substr(cut)};
}

const std::string& checksumFileOf(std::string_view path, std::string& out) {
  // `path` must not view into `out`: assign() overwrites it before `name` is appended.
  const auto [folder, name] = splitPath(path);
  return out.assign(folder).append(kOutputDir).append(1, '/').append(name).append(kSuffix);
}

std::string damagedFileOf(std::string_view path, std::uint64_t n) {
  const auto [folder, name] = splitPath(path);
  std::string out(folder);
  out.append(kOutputDir).append(1, '/').append(name);
  if (n > 0) out.append(1, '.').append(std::to_string(n));
  return out.append(kDamagedSuffix);
}

std::string folderMarkerOf(std::string_view path) {
  // The final '/' is dropped first, or splitPath would find an empty name: "a/b/" becomes "a/b",
  // then "a/" and "b".
  const auto [parent, name] = splitPath(path.substr(0, path.size() - 1));
  std::string out(parent);
  return out.append(kOutputDir).append(1, '/').append(name).append(kFolderSuffix);
}

std::string checksumPath(std::string_view name) {
  std::string path = ".";
  path += plat::kSeparator;
  path += kOutputDir;
  path += plat::kSeparator;
  path += name;
  path += kSuffix;
  return path;
}
