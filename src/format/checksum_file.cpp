/*
 * Turns a checksum file into a result in one pass: each reader fills a fixed buffer on its own
 * stack, then hands the bytes read to parseChecksum, and the two full readers shape what follows
 * through parsed() or unreadable().
 */
#include "format/checksum_file.hpp"

#include <span>

#include "format/format.hpp"

namespace {

// One byte more than a well-formed checksum file holds: a longer file shows as one.
using Content = char[kChecksumFileMax + 1];

// Content that does not parse leaves the default result, improper, with no digest or stamp set.
ChecksumFile parsed(std::string_view content, const plat::Stamp& stamp) {
  ChecksumFile out;
  if (const auto digest = parseChecksum(content)) {
    out.is = ChecksumFile::Is::proper;
    out.digest = *digest;
    out.stamp = stamp;
  }
  return out;
}

ChecksumFile unreadable(const plat::Failure& failure) {
  ChecksumFile out;
  out.is = ChecksumFile::Is::unreadable;
  out.failure = failure;
  return out;
}

}  // namespace

ChecksumFile readChecksumFile(const std::string& path) {
  Content content;
  std::size_t got = 0;
  bool regular = false;
  plat::Stamp stamp;
  if (auto f = plat::readSmallFile(path, content, got, regular, stamp)) return unreadable(f);
  // Not a failure: the default result says improper, and the buffer is never looked at.
  if (!regular) return {};
  return parsed({content, got}, stamp);
}

ChecksumFile readChecksumFile(const plat::Root& root, const std::string& path) {
  Content content;
  std::size_t got = 0;
  plat::File file;
  plat::FileInfo info;
  if (auto f = plat::openBeneath(root, path, file, info)) return unreadable(f);
  if (auto f = plat::readPiece(file, 0, std::as_writable_bytes(std::span(content)), got))
    return unreadable(f);
  // The buffer is uninitialised past `got`, so the view must carry that length.
  return parsed({content, got}, info.stamp);
}

std::optional<Digest> readChecksumStart(const std::string& path) {
  Content content;
  std::size_t got = 0;
  // The cause is dropped here, so a failed read and malformed content look alike to the caller.
  if (plat::readStart(path, content, got)) return std::nullopt;
  return parseChecksum({content, got});
}
