// What a checksums256 folder holds, and how both programs name, read and tell apart its entries.
// docs/format.md describes the same for people: every kind of entry, who writes it and what
// older versions do with it. No other file builds these names or parses these bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "digest/digest.hpp"
#include "platform/platform.hpp"

// The folder beside the files, and the suffix of a checksum file: NAME.checksum.
inline constexpr const char* kOutputDir = "checksums256";
inline constexpr const char* kSuffix = ".checksum";
// A subfolder that holds checksums, recorded in its parent's checksums256 as NAME.folder (an
// empty file), so that a check of the tree notices the subfolder gone. Never a .checksum:
// the sweep and older checks pass it over.
inline constexpr const char* kFolderSuffix = ".folder";
// A repaired file's damaged bytes, kept under a second name beside its checksum file: never a
// .checksum, so that both programs, and every older version, pass it over (damagedFileOf).
inline constexpr const char* kDamagedSuffix = ".damaged";

// Only sizes below it are hashed by the sweep (256 MiB). The checker takes the same by default
// and another limit where asked (--max-size); a checksum file that exists is checked by it
// whatever its file's size, and passed over by the sweep, which never writes nor removes one
// for a file it does not select.
inline constexpr std::int64_t kSizeLimit = 268'435'456;

// The most a folder's record holds: the identity of the folder it records, where the system
// gives one (see plat::folderIdentity), else nothing.
inline constexpr std::size_t kMarkerMax = 128;

// The most a well-formed checksum file holds: 64 digits and a CRLF.
inline constexpr std::size_t kChecksumFileMax = 66;

// The selection rule: own metadata known, size below the limit, a regular file or a link.
bool isSelected(const plat::Entry& entry, std::int64_t limit = kSizeLimit);

// The digest a checksum file holds: 64 hexadecimal digits of either case, then at most one LF
// or CRLF. Anything else is an improperly formatted checksum file.
std::optional<Digest> parseChecksum(std::string_view content);

// The name of a file whose checksum file is `entry` (an entry of checksums256), or nothing
// where the entry is not a checksum file. A bare ".checksum" names no file.
std::optional<std::string_view> checksumOf(std::string_view entry);

// The name of a subfolder recorded by `entry` (an entry of checksums256), or nothing.
std::optional<std::string_view> folderOf(std::string_view entry);

// Temporary files: a checksum file (or marker) is written under such a name in the same
// checksums256 and then renamed into place. ".sha256sweep-TAG-N.tmp": a leading dot, and never
// a .checksum, so that nothing takes one for a real entry; TAG differs from run to run. A run
// that takes one share of a tree (sha256sweep-verify --shard 3/8) starts TAG with "3of8-", so
// that runs of other shares at work in the same folders leave its temporaries alone.
bool isTemporary(std::string_view entry);
// A new random TAG, after `share` ("3of8") where the run takes a share.
std::string temporaryTag(std::string_view share = {});
void appendTemporaryName(std::string& out, std::string_view tag, std::uint64_t n);
// The share whose run made the temporary file `entry` ("3of8"), or nothing for a run of the
// whole tree (the sweep's, or a check's without --shard, or an older version's).
std::string_view temporaryShare(std::string_view entry);

// "a/b/" and "NAME" of a path relative to the folder checked ('/' between folders); "" and the
// name for a file of that folder itself.
std::pair<std::string_view, std::string_view> splitPath(std::string_view path);

// The checksum file of a path relative to the folder checked, "a/b/checksums256/NAME.checksum",
// made in `out`, which callers keep from one file to the next.
const std::string& checksumFileOf(std::string_view path, std::string& out);

// Where the damaged bytes of the file at `path` (relative to the folder checked) are kept, the
// `n`th name tried: "a/b/checksums256/NAME.damaged" for 0, then "NAME.1.damaged",
// "NAME.2.damaged", ... A file damaged again after a repair keeps each of its damaged versions
// under the first of these names that is free: no kept version is ever replaced.
std::string damagedFileOf(std::string_view path, std::uint64_t n);

// The marker of folder `path` ("a/b/", with its '/'): "a/checksums256/b.folder".
std::string folderMarkerOf(std::string_view path);

// The sweep's report path of a checksum file: ./checksums256/NAME.checksum with the platform's
// separator.
std::string checksumPath(std::string_view name);
