// The small pieces of text that every part of the checker writes: its prefix on standard
// error, names escaped as sha256sum escapes them, checksum files as reports show them, and a
// cause's line.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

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
