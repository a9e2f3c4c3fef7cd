// The checker's command line: what a run is asked to do.
#pragma once

#include <cstdint>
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
};

struct Options {
  Mode mode;
  bool recursive = false;
  std::string folder = ".";
  // --exclude patterns and the lines of --exclude-from files, in the order given.
  std::vector<std::string> excludes;
};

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
