// The checker's command line: what a run is asked to do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "verify/base/request.hpp"
#include "verify/report/output.hpp"

namespace verify {

// "10%", "500G", "2TiB", "90m": the amount of --scrub, or nothing when malformed.
std::optional<Scrub> parseScrub(std::string_view text);

// "500M", "2GiB": a size in the units of --scrub's sizes (kSizeUnits), or nothing when
// malformed or not more than 0. A size past what 64 bits hold is the most they do.
std::optional<std::uint64_t> parseSize(std::string_view text);
inline constexpr std::string_view kSizeUnits = "B, K, M, G, T or P, or KiB to PiB";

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

}  // namespace verify
