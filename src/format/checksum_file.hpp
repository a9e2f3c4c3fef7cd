// Reading one checksum file: the bytes it holds, as far as they can tell a well-formed one
// from anything else, and what they say. The check, its search for moved files and the index
// of a folder of copies all read checksum files so, and nowhere else are they read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "digest/digest.hpp"
#include "platform/copy.hpp"
#include "platform/platform.hpp"

// What a checksum file was found to be.
struct ChecksumFile {
  enum class Is : std::uint8_t {
    proper,      // a regular file that holds a digest as parseChecksum reads one
    improper,    // anything else at that name: other bytes, a link, a folder, a FIFO, a device
    unreadable,  // it could not be opened or read: `failure` tells the step and the cause
  };
  Is is = Is::improper;
  Digest digest{};        // where proper
  plat::Failure failure;  // where unreadable
  plat::Stamp stamp;      // where proper: the checksum file's own size and time, taken open
};

// The checksum file at `path`, relative to the current folder. A link there is improper and
// never followed, nor is anything but a regular file ever read (plat::readSmallFile); a file
// too long to be well formed is read only as far as it takes to tell.
ChecksumFile readChecksumFile(const std::string& path);

// The same beneath a folder of copies, whose names never lead out of it
// (plat::openBeneath): there a link, a folder or anything else that is no regular file is
// unreadable, with the failure the open gives.
ChecksumFile readChecksumFile(const plat::Root& root, const std::string& path);

// The digest of the checksum file at `path` read with one read and no look at what the file
// is (plat::readStart): for a file that its folder's listing says is regular, where a
// well-formed checksum is whole as it stands. Nothing where that does not bring one, which
// only readChecksumFile can tell apart.
std::optional<Digest> readChecksumStart(const std::string& path);
