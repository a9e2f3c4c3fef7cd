#include "verify/base/times.hpp"

bool modifiedSince(std::int64_t sourceTimeNs, std::int64_t checksumTimeNs) {
  return sourceTimeNs - checksumTimeNs > kTimeSlackNs;
}
