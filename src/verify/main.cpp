// sha256sweep-verify: checks a folder against the checksum files written by sha256sweep.
#include "platform/platform.hpp"
#include "verify/verify.hpp"

int main(int argc, char** argv) {
  plat::ignoreBrokenPipe();
  return verifyMain(plat::arguments(argc, argv), SWEEP_VERSION);
}
