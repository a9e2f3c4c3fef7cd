/*
 * Words the counted warnings and byte sizes that the reports share, and decides whether a progress
 * line may be drawn.
 */
#include "verify/report/output.hpp"

#include <cstdio>
#include <iterator>

#include "verify/base/text.hpp"
#include "verify/base/times.hpp"

namespace verify {

std::string plural(std::size_t n, std::string_view one, std::string_view many) {
  std::string text(kPrefix);
  text += "WARNING: ";
  text += std::to_string(n);
  text += ' ';
  text += n == 1 ? one : many;
  text += '\n';
  return text;
}

std::string amount(double bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  // Stops at the last unit however large the number: 1536 becomes 1.5 KiB, while 2048 TiB stays
  // 2048.0 TiB.
  while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
  return text;
}

bool showsProgress(Show show) {
  return show != Show::nothing && plat::isTerminal(plat::Stream::error);
}

}  // namespace verify
