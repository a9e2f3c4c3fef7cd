// Paths given from outside the tree (a list of files, a manifest), made into the tree's own
// relative form: one home for what may not lead out of FOLDER.
#pragma once

#include <string>
#include <string_view>

namespace verify {

// Whether `path` starts with a drive ("C:"), which no relative path on Windows does.
inline bool startsWithDrive(std::string_view path) {
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// Puts `given` ('/'-separated, not absolute) into `path` without empty or "." parts, as in
// "a/b"; false where a ".." part may lead out of FOLDER. An empty `path` names FOLDER itself.
inline bool relativePath(std::string_view given, std::string& path) {
  path.clear();
  while (!given.empty()) {
    const std::size_t slash = given.find('/');
    const std::string_view part = given.substr(0, slash);
    given.remove_prefix(slash == std::string_view::npos ? given.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return false;
    if (!path.empty()) path += '/';
    path += part;
  }
  return true;
}

}  // namespace verify
