// sha256sweep-verify: checks a folder against the checksum files written by sha256sweep.
#include "platform/descriptors.hpp"
#include "platform/platform.hpp"
#include "verify/base/text.hpp"
#include "verify/base/times.hpp"
#include "verify/program/verify.hpp"

int main(int argc, char** argv) {
  // Files in flight are descriptors: the hard limit is what the system grants, the soft one
  // only a default kept low for programs that use select().
  plat::fds::raiseLimit();
  plat::ignoreBrokenPipe();
  return verifyMain(plat::arguments(argc, argv), SWEEP_VERSION);
}
