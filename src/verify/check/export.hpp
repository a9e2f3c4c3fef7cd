// --export: the tree's stored checksums printed as another tool's manifest, in the report's
// order, with no file hashed and nothing written.
#pragma once

#include <functional>

#include "verify/base/request.hpp"
#include "verify/report/output.hpp"
#include "verify/tree/plan.hpp"

namespace verify {

// Prints a line for every file with a well-formed checksum file of the stretches that `walk`
// hands its sink, as the walk goes, so that what the export holds does not grow with the
// tree. The checksum files are read on every processor (as many at once as the file system
// pays for), a batch at a time, and their lines written in the report's order. A checksum
// file that cannot be read or is improperly formatted, a file that is gone and a path listed
// that is not there are told on standard error and left out (status 1); a folder that cannot
// be listed is status 2. Files without a checksum file are left out too, and counted in a
// warning.
int exportManifest(Output& out, Export format, const std::function<void(Sink&)>& walk);

}  // namespace verify
