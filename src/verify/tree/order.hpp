// The report's order: paths in byte order, each folder's contents where its name and a '/'
// fall. Within a folder, its lines are cut into stretches where the report of a path listed
// that is not there, of a recorded subfolder that is gone, or the stretches of a subfolder
// fall among them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"
#include "verify/tree/choice.hpp"
#include "verify/tree/plan.hpp"

namespace verify {

// Byte order of two paths, each name followed by '/' where it is a folder: the order of the
// report, in which a folder's contents come where its name and a '/' fall.
bool pathBefore(std::string_view a, bool aFolder, std::string_view b, bool bFolder);

// A report about a folder, or a line of a name that is not there: told by the share of its
// path, but for FOLDER itself, which every share tells.
void tell(Plan& plan, Segment&& s);

// Puts the stretches of one folder in the plan, in the report's order, as the walk reaches
// what falls among its lines: the folder's subfolders, in the report's order, and its
// recorded subfolders that are gone.
class FolderOrder {
 public:
  // `folder`: its lines all known; `absent`: the paths listed in it that are not there, in the
  // report's order (absentPaths()).
  FolderOrder(Plan& plan, const Folder& folder, std::vector<Absent> absent);

  // Puts out the lines and reports that come before `name` (a folder's, with its '/', or a
  // file's).
  void before(std::string_view name, bool isFolder);

  // Where the stretches of a subfolder about to be walked start (counting those a sink took).
  struct Start {
    std::size_t segments = 0, goneFolders = 0, unrecorded = 0;
  };
  Start start() const;

  // The subfolder `name`, recorded as holding checksums, is not there (or no folder): its
  // report goes where its name falls.
  void gone(const std::string& name);

  // The subfolder at `sub` ("a/b/"), recorded as holding checksums and walked from `start`,
  // holds none: its report goes where "name/" falls, before what the folder holds now, and so
  // before the places of the folders below it (those before it keep theirs, even where
  // nothing came between them and it).
  void emptied(const std::string& sub, const Start& start);

  // Puts out the rest of the lines and reports.
  void finish();

 private:
  void segment(std::size_t to);
  // Puts out the lines before `name` (a folder's, with its '/', or a file's).
  void upTo(std::string_view name, bool isFolder);
  // Puts out the lines before the next path listed that is not there, then its report.
  void putNextAbsent();
  // A subfolder recorded as holding checksums whose checksums are gone: the folder itself
  // (`cause` what looking at it said) or its checksums256 (no cause).
  void missing(const std::string& path, const plat::Failure& cause);

  Plan& plan_;
  const Folder& folder_;
  const std::vector<Absent> absent_;
  std::vector<Absent>::const_iterator nextAbsent_;
  std::size_t from_ = 0;  // the first of the folder's lines not yet put out
};

}  // namespace verify
