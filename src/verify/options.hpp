// The checker's command line: what a run is asked to do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "verify/output.hpp"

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
};

// "10%", "500G", "2TiB", "90m": the amount of --scrub, or nothing when malformed.
std::optional<Scrub> parseScrub(std::string_view text);

// "3/8": share 3 of 8, or nothing when malformed or out of range.
std::optional<Shard> parseShard(std::string_view text);

// The options, or the exit status of a run that ends here: --help and --version (0, their text
// on standard output), or a bad command line or an --exclude-from file that cannot be read (2,
// a complaint and the usage line on standard error). Such a file is read here, from the
// current folder, before FOLDER is entered.
std::variant<Options, int> parseOptions(const std::vector<std::string>& args,
                                        std::string_view version, Output& out);

// A complaint about the command line and the usage line on standard error; returns 2.
int usage(Output& out, std::string_view complaint);

// Whether the run shows a progress line: on a terminal's standard error, unless --status.
bool showsProgress(Show show);

}  // namespace verify
