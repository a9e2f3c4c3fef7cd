// What a visit of a folder takes of it where --files-from names the paths a run takes: the
// names that get a line, those walked through to paths listed below them, and the paths
// listed that are not there.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"
#include "verify/tree/filelist.hpp"

namespace verify {

class Exclusions;

// What a visit takes of its folder: every name (`all`) and every folder below too (`deep`);
// else, and below, what the list names.
struct Take {
  bool all = true;
  bool deep = false;
};

// The names of one folder that a visit takes, by its take and the list's word on them.
class Choice {
 public:
  Choice(Take take, const FileList* list, const std::string& path, bool recursive)
      : take_(take), recursive_(recursive) {
    if (list != nullptr && !take.deep) children_ = list->children(path);
  }

  // Whether the name gets a line (as far as what it is allows).
  bool lines(std::string_view name) const {
    if (take_.all) return true;
    const auto* c = find(name);
    return c != nullptr && c->named;
  }
  // Whether the name is walked where it is a folder.
  bool enters(std::string_view name) const { return take_.deep || find(name) != nullptr; }
  // Whether a record of the name, a folder, is looked at: where all below it is taken.
  bool records(std::string_view name) const {
    if (take_.deep) return true;
    const auto* c = find(name);
    return c != nullptr && c->named;
  }
  // What the visit of the folder `name` takes.
  Take below(std::string_view name) const {
    if (take_.deep) return {true, true};
    const auto* c = find(name);
    if (c != nullptr && c->named) return {true, recursive_};
    return {false, false};
  }
  const std::vector<FileList::Child>& children() const { return children_; }

 private:
  const FileList::Child* find(std::string_view name) const;

  const Take take_;
  const bool recursive_;
  std::vector<FileList::Child> children_;  // none where the list has no word
};

// Whether `exclusions` (null: none) leave out `relative`, a path below the folder at `path`,
// or a folder on the way to it.
bool leftOnTheWay(const Exclusions* exclusions, const std::string& path, std::string_view relative);

// A path listed that is not there: relative to its visit's folder, and why.
struct Absent {
  std::string path;
  plat::Failure why;
};

// What a folder's visit knows by the time it looks for the paths listed that are not there.
struct Found {
  const std::vector<std::byte*>& names;      // the items it takes, in ascending order of names
  const std::vector<std::byte*>& walked;     // the folders it enters
  const std::vector<std::string>& recorded;  // subfolders recorded as holding checksums
};

// The paths the list names in the folder at `path` that are not there: a name that is missing,
// or paths below a name that is not a folder to walk, in the report's order. Paths that
// `exclusions` leave out are not looked for.
std::vector<Absent> absentPaths(const std::string& path, const Choice& choice, const FileList& list,
                                const Found& found, const Exclusions* exclusions);

}  // namespace verify
