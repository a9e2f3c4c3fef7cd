// --import: the paths a manifest lists that the walk did not find, each a line of a file not
// there, where its path falls in the report.
#pragma once

#include "verify/tree/manifest.hpp"
#include "verify/tree/plan.hpp"

namespace verify {

class Exclusions;

// Puts in the plan's segments, in the report's order, a line for each path of the manifest
// that none of the plan's lines has and that is not there; one of another share or left out
// by `exclusions` gets none, nor does one that is there but is no file the sweep would hash
// (a folder, a file too large): the run takes those as it takes them without a manifest.
void placeImports(Plan& plan, const Manifest& manifest, const Exclusions* exclusions);

}  // namespace verify
