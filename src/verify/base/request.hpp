// What a run is asked to do, as the command line gave it: plain data that every part of the
// checker reads, made once by the options' parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace verify {

enum class Show : std::uint8_t { all, failures, nothing };  // default, --quiet, --status

// What a run writes: nothing (a plain check), or with --update or --add the checksums that
// are new or out of date.
enum class Keep : std::uint8_t { nothing, update, add };

struct Mode {
  Show show = Show::all;
  Keep keep = Keep::nothing;
  bool prune = false;  // checksum files of files that no longer exist are removed
  bool json = false;   // the report as JSON Lines
  // --max-size SIZE: files larger than it get no checksum (and no line where they have none);
  // without it, the sweep's limit: files of 256 MiB or more.
  std::optional<std::uint64_t> maxSize;
};

// --scrub AMOUNT: how much a rolling check takes, the oldest confirmations first.
struct Scrub {
  enum class Unit : std::uint8_t { none, percent, bytes, seconds };
  Unit unit = Unit::none;  // none: no scrub, every file is checked
  double value = 0;        // a percentage of the bytes with checksums, bytes, or seconds
};

// --shard K/N: the names whose paths fall in share K of N. 1/1 is the whole tree.
struct Shard {
  std::uint32_t k = 1, n = 1;
};

// --export FORMAT: the tree's stored checksums printed as another tool's manifest.
enum class Export : std::uint8_t { none, sha256sum, bsd, bagit };

struct Options {
  Mode mode;
  bool recursive = false;
  std::string folder = ".";
  // --exclude patterns and the lines of --exclude-from files, in the order given.
  std::vector<std::string> excludes;
  Scrub scrub;
  std::string metrics;  // --metrics FILE: node_exporter's textfile, written after the run
  Shard shard;
  // --files-from FILE ("-": standard input): only these paths, relative to FOLDER, one a line
  // or with -0 ended by NUL bytes.
  std::optional<std::string> filesFrom;
  bool nulSeparated = false;
  // --repair-from DIR, in the order given: where good copies of damaged files are looked for.
  std::vector<std::string> repairFrom;
  bool repairMissing = false;    // gone files too
  bool searchByContent = false;  // files of the damaged file's size, hashed
  bool discardDamaged = false;   // the damaged bytes are not kept as NAME.damaged
  // --import MANIFEST, in the order given: manifests of other tools whose digests the files
  // they list are checked against (and with --add, take as their checksums).
  std::vector<std::string> imports;
  Export exportAs = Export::none;
};

}  // namespace verify
