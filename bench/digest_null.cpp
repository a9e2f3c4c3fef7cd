// A digest backend that does no hashing, for the file-system floor: the same program, the same
// system calls, with the digest taken out.
#include "digest/digest.hpp"

Sha256::Sha256() : state_(nullptr) {}
Sha256::~Sha256() = default;
void Sha256::update(std::span<const std::byte>) {}
Digest Sha256::finish() { return {}; }
