// sha256sweep: writes the SHA-256 digest of every file of the current directory into
// checksums256/NAME.checksum. Takes no arguments and reads no environment.
#include "platform/descriptors.hpp"
#include "sweep/sweep.hpp"

int main() {
  // Files in flight are descriptors: the hard limit is what the system grants, the soft one
  // only a default kept low for programs that use select().
  plat::fds::raiseLimit();
  return sweepCurrentDirectory();
}
