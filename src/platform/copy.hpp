// Putting a good copy in the place of a damaged file (sha256sweep-verify --repair-from): the
// few file operations that needs, on names beneath a folder held open for the whole run. One
// implementation per OS family (copy_posix.cpp, copy_win.cpp), chosen by CMake like the rest
// of the platform layer.
//
// Names handed to these functions are relative to their Root, with '/' between folders. None
// of them follows a link, neither at a folder on the way nor at the name itself: what a folder
// of copies holds can never lead out of it, and a link planted in the folder checked is never
// written through. (POSIX cannot be fooled: the kernel resolves the path refusing every link,
// or it is opened folder by folder. Windows looks at each folder on the way before the open,
// so a link swapped in between could still be followed there.)
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/platform.hpp"

namespace plat {

// A folder held for the whole run: the folder checked, or one that copies are taken from.
struct Root {
  File dir;          // POSIX: the folder itself, which every name is reached from
  std::string full;  // Windows: its full path in the extended-length form, with a final '\'
};

// Opens the folder at `path`, relative to the current folder at the time of the call, so that
// it stays the same folder whatever the current one becomes. A link at `path` itself is
// followed: it is the folder the user named.
Failure openRoot(const std::string& path, Root& root);

// What a file is, and what a repaired file keeps of the one it replaces.
struct FileInfo {
  Stamp stamp;
  Kind kind = Kind::unknown;
  // What tells the file from any other on the system while it exists: device and inode,
  // volume serial and file index.
  std::uint64_t volume = 0, index = 0;
  std::uint32_t mode = 0;  // POSIX permission bits, 0 on Windows
  std::uint32_t owner = 0, group = 0;
  bool sameFile(const FileInfo& o) const { return volume == o.volume && index == o.index; }
};

// The entry at `name` itself: a link is a link. A missing name fails as isMissing tells.
Failure lookBeneath(const Root& root, const std::string& name, FileInfo& info);

// Opens a regular file for reading, sharing it with everyone (so that nobody is locked out on
// Windows). A link at the name fails ("open", ELOOP or its Windows peer), so does a folder or
// anything else that is no regular file ("read").
Failure openBeneath(const Root& root, const std::string& name, File& file, FileInfo& info);

// Hands every entry of the folder, "." and ".." left out, to `each`, in no particular order;
// a link is a link whatever it points at. With `sizes`, the size of every regular file is
// filled in (hasMetadata); kinds are always known.
Failure listBeneath(const Root& root, const std::string& folder, bool sizes,
                    const std::function<void(const Entry&)>& each);

// Creates a file that must not exist yet, for writing, readable by its owner alone until
// keepAttributes says otherwise; a name taken fails as isTaken tells.
Failure createBeneath(const Root& root, const std::string& name, File& file);

// A second name for the file at `existing`, which must not be a link; a name taken fails as
// isTaken tells. The test seam counts it as a create.
Failure linkBeneath(const Root& root, const std::string& existing, const std::string& name);

// Renames `from` to `to` in one step, over whatever is at `to` with `replace`, else failing as
// isTaken tells where the name is taken. On Windows the rename is written through to the disk
// before it returns; on POSIX syncFolder does that.
Failure renameBeneath(const Root& root, const std::string& from, const std::string& to,
                      bool replace);

// Whether the file at `name` may be renamed over now. Windows refuses while another program
// holds it open without sharing its deletion, which this asks for in the same way; POSIX
// renames over open files, and nothing is asked.
Failure replaceable(const Root& root, const std::string& name);

// Removes a file, for cleaning up: what the system says is not looked at.
void removeBeneath(const Root& root, const std::string& name);

// Gives a written file the permission bits, owner (where the system permits: only the
// superuser may give files away, and a refusal is no failure) and modification time of
// another; `owner` false leaves the owner as created. Windows keeps the time alone. The last
// step before the file is synced: a write afterwards would date it anew.
Failure keepAttributes(const File& file, const FileInfo& like, bool owner);

// Puts the file's data and size on stable storage.
Failure syncFile(const File& file);

// Puts a folder's new and renamed names on stable storage (POSIX); nothing on Windows, whose
// renames are written through.
Failure syncFolder(const Root& root, const std::string& folder);

// Whether the failure says that the medium is read-only as a whole (a read-only mount, a
// write-protected disk), as opposed to one folder or file refused.
bool isReadOnlyMedia(const Failure& failure);

}  // namespace plat
