// What a run tells after its lines: the warnings, the files that may be damaged, and the
// summaries of what was written, repaired and scrubbed.
#pragma once

#include "verify/base/counts.hpp"
#include "verify/base/request.hpp"
#include "verify/report/output.hpp"

namespace verify {

// The warnings, the list of files that may be damaged, and the summaries on standard error,
// unless --status; the exit status is counts.status().
void tell(Output& out, const Mode& mode, const Counts& counts);

}  // namespace verify
