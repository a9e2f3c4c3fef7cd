// sha256sweep: writes the SHA-256 digest of every file of the current directory into
// checksums256/NAME.checksum. Takes no arguments and reads no environment.
#include "sweep/sweep.hpp"

int main() { return sweepCurrentDirectory(); }
