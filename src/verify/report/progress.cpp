/*
 * Turns a snapshot of a check into one line, sizes and speed both worded by amount().
 */
#include "verify/report/progress.hpp"

#include "verify/report/output.hpp"

namespace verify {

std::string progressText(const Progress& p) {
  // While no time is counted yet, the speed is given as 0 rather than divided by zero.
  return "checked " + std::to_string(p.files) + " of " + std::to_string(p.ofFiles) + " files, " +
         amount(static_cast<double>(p.bytes)) + " of " + amount(static_cast<double>(p.ofBytes)) +
         ", " + amount(p.seconds > 0 ? static_cast<double>(p.bytes) / p.seconds : 0) + "/s, " +
         std::to_string(p.failures) + " failed";
}

}  // namespace verify
