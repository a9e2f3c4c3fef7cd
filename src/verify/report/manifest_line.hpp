// --export: one file's line of another tool's manifest, its name escaped as that tool reads
// it back.
#pragma once

#include <string>
#include <string_view>

#include "digest/digest.hpp"
#include "verify/base/request.hpp"

namespace verify {

// Appends the line of `path` (relative to FOLDER, '/' between names) and its digest:
// - sha256sum: "HEX  NAME", as GNU sha256sum writes it; a name holding '\', a line end or a
//   carriage return gets GNU's escapes (\\, \n, \r) and the line a leading '\', which both
//   sha256sum -c and shasum -c read back;
// - bsd: "SHA256 (NAME) = HEX", escaped as sha256sum --tag escapes it;
// - bagit: "HEX  data/NAME", '%', a line end and a carriage return percent-encoded (%25, %0A,
//   %0D) as RFC 8493 asks.
void appendManifestLine(std::string& out, Export format, std::string_view path,
                        const Digest& digest);

}  // namespace verify
