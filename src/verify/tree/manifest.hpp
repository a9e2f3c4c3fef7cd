// --import: a manifest that another tool made (sha256sum's, BSD's tagged lines, a BagIt bag's
// manifest-sha256.txt, hashdeep's listing), read whole before anything is checked, so that a
// manifest is taken whole or not at all.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "digest/digest.hpp"

namespace verify {

class Manifest {
 public:
  // Where a manifest's paths start, relative to FOLDER: `below` is put before each ("" or
  // "sub/": the manifest lies in a folder of FOLDER), and `above` must start each and is taken
  // off ("data/": FOLDER is a folder of the manifest's, as a bag's payload is of its top).
  struct Place {
    std::string below, above;
    bool outside = false;  // neither lies in the other: every path leads out of FOLDER
  };

  // Takes the bytes of the manifest `name` (for its form: a name "manifest-ALG.txt" is a BagIt
  // manifest). Returns what is wrong, beginning "NAME:LINE: ", where a line cannot be read, is
  // of another algorithm than SHA-256, leads out of FOLDER, or lists a path listed before
  // with another digest. Another manifest parsed after it adds its paths; nothing is kept of
  // any once one is refused.
  std::optional<std::string> parse(std::string_view name, std::string_view bytes,
                                   const Place& place);

  // The manifest's digest of `path` (relative to FOLDER, '/' between names), if it lists it.
  const Digest* find(const std::string& path) const {
    const auto it = digests_.find(path);
    return it == digests_.end() ? nullptr : &it->second;
  }

  // Every path listed, in byte order.
  std::vector<std::string> paths() const;

  std::size_t size() const { return digests_.size(); }

 private:
  std::optional<std::string> take(std::string_view given, const Digest& digest, const Place& place);
  std::unordered_map<std::string, Digest> digests_;
};

// Reads the manifest `name` (relative to where the run starts, as FOLDER is) whole and
// parses it for FOLDER. The complaint where it cannot be read or parse() refuses it.
std::optional<std::string> readManifest(const std::string& name, const std::string& folder,
                                        Manifest& manifest);

}  // namespace verify
