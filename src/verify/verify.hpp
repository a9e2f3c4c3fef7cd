// sha256sweep-verify: checks a folder against the checksum files that the sweep keeps in it,
// hashing on the same engine, and tells for every name whether it matched, failed or is new.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "digest/digest.hpp"
#include "format/format.hpp"

// Every line the checker writes on standard error starts so.
inline constexpr std::string_view kPrefix = "sha256sweep-verify: ";

// A name as sha256sum writes it in its check lines: a name holding a newline or a backslash
// gets a leading backslash, and those characters become \n and \\.
std::string escapeName(std::string_view name);

// The checksum file of `name` in `folder` ("" or "a/b/") as reports show it: "./a/b/
// checksums256/NAME.checksum" with the platform's separator and the escapes of its folder and
// name, the mark that tells of them in front of the whole path.
std::string checksumShown(std::string_view folder, std::string_view name);

// "sha256sweep-verify: WHAT: CAUSE" and a line end, CAUSE being the system's text.
std::string causeLine(std::string_view what, std::error_code cause);

// Time a checksum file's modification time may lag behind its source's without telling that
// the source was changed later: FAT and exFAT keep times to 2 s, some shares to 1 s.
inline constexpr std::int64_t kTimeSlackNs = 2'000'000'000;

// Whether a source whose digest no longer matches was changed after its checksum was written
// (an edit): its modification time is more than kTimeSlackNs later than its checksum file's.
// Otherwise its content changed while its time did not move on: possible damage.
bool modifiedSince(std::int64_t sourceTimeNs, std::int64_t checksumTimeNs);

// The whole program, given the arguments after its name and the version to show. Returns the
// exit status; a failed write to standard output ends the process with status 2.
int verifyMain(const std::vector<std::string>& args, std::string_view version);
