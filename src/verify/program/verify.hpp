// sha256sweep-verify: checks a folder against the checksum files that the sweep keeps in it,
// hashing on the same engine, and tells for every name whether it matched, failed or is new.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The whole program, given the arguments after its name and the version to show. Returns the
// exit status; a failed write to standard output ends the process with status 2.
int verifyMain(const std::vector<std::string>& args, std::string_view version);
