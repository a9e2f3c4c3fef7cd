// The names a visit takes where --files-from names paths, and the paths listed that are not
// there (choice.hpp).
#include "verify/tree/choice.hpp"

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include "format/format.hpp"
#include "verify/tree/byname.hpp"
#include "verify/tree/exclude.hpp"

namespace verify {

// Binary search, so `children_` must be in ascending byte order of names. The pointer returned
// points into `children_` and is good only as long as this Choice.
const FileList::Child* Choice::find(std::string_view name) const {
  const auto it =
      std::lower_bound(children_.begin(), children_.end(), name,
                       [](const FileList::Child& c, std::string_view n) { return c.name < n; });
  return it != children_.end() && it->name == name ? &*it : nullptr;
}

// Asks about each name on the way in turn, since a pattern that leaves out a folder does not
// itself match what is below it. With `path` "a/" and `relative` "b/c", it asks for folder "b" in
// "a/", then for "c" in "a/b/". `path` must be empty or end in '/'.
bool leftOnTheWay(const Exclusions* exclusions, const std::string& path,
                  std::string_view relative) {
  if (exclusions == nullptr) return false;
  std::string folder = path;
  for (;;) {
    const std::size_t slash = relative.find('/');
    const auto name = relative.substr(0, slash);
    // Only a name with a '/' after it is asked about as a folder; the last one may be missing, so
    // its kind is unknown here.
    if (exclusions->excluded(folder, name, slash != std::string_view::npos)) return true;
    if (slash == std::string_view::npos) return false;
    folder.append(name).append(1, '/');
    relative.remove_prefix(slash + 1);
  }
}

std::vector<Absent> absentPaths(const std::string& path, const Choice& choice, const FileList& list,
                                const Found& found, const Exclusions* exclusions) {
  std::vector<Absent> absent;
  // Also the case for a deep take, for which Choice never asks the list.
  if (choice.children().empty()) return absent;
  std::unordered_set<std::string_view> walked;
  for (std::byte* at : found.walked) walked.insert(nameAt(at));
  const auto isListed = [&](std::string_view name) {
    const auto it =
        std::lower_bound(found.names.begin(), found.names.end(), name,
                         [](std::byte* a, std::string_view n) { return nameAt(a) < n; });
    return it != found.names.end() && nameAt(*it) == name;
  };
  std::string full;
  for (const auto& c : choice.children()) {
    if (c.name == kOutputDir) continue;  // a checksums256 is never looked into
    full.assign(path).append(c.name);
    plat::Stamp stamp;
    plat::Kind kind;
    if (c.named && !isListed(c.name) && !leftOnTheWay(exclusions, path, c.name) &&
        std::find(found.recorded.begin(), found.recorded.end(), c.name) == found.recorded.end()) {
      plat::Failure f = plat::lookAt(full, false, stamp, kind);
      // There now, but not when the folder was listed.
      if (!f) f = {"open", std::make_error_code(std::errc::no_such_file_or_directory)};
      absent.push_back({std::string(c.name), f});
    }
    if (c.through && walked.count(c.name) == 0 &&
        !(exclusions != nullptr && exclusions->excluded(path, c.name, true))) {
      // One look at the folder gives the reason for all the paths listed below it.
      plat::Failure f = plat::lookAt(full, false, stamp, kind);
      // Anything but a folder in its place (a file, a link to a folder) does not hold them.
      if (!f) f = {"open", std::make_error_code(std::errc::not_a_directory)};
      for (const auto& p : list.below(full + "/")) {
        const auto relative = std::string_view(p).substr(path.size());
        if (!leftOnTheWay(exclusions, path, relative)) absent.push_back({std::string(relative), f});
      }
    }
  }
  // Going child by child does not give this order: "a/x", found under child "a", comes before
  // child "a.b", yet sorts after it, as '.' is less than '/'.
  std::sort(absent.begin(), absent.end(),
            [](const Absent& a, const Absent& b) { return a.path < b.path; });
  return absent;
}

}  // namespace verify
