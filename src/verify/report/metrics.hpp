// A run's figures for monitoring: node_exporter's textfile format, written whole or not at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "verify/base/counts.hpp"

namespace verify {

// The text of the figures: lines by outcome and failures by reason, bytes hashed, the time the
// run took and when it ended, its exit status and, for a scrub, what it took and the age of the
// oldest confirmation left. Every series is a gauge, the last run's own figure, and is
// labelled with the folder checked.
std::string metricsText(const std::string& folder, const Counts& counts, double seconds, int status,
                        std::int64_t endedAt);

// Writes `text` to `file` by a temporary file beside it (which node_exporter, reading only
// *.prom, passes over) renamed over it; the report line where that failed.
std::optional<std::string> writeMetrics(const std::string& file, const std::string& text);

}  // namespace verify
