// Names left out of a check, by patterns read as rsync reads its --exclude patterns (and tar
// its own): `*`, `?`, `[...]` and `**`, matched byte by byte against the name alone, or
// against the path from the folder checked where the pattern holds a '/'.
//
//   name        without a '/': the last name of a path, at any depth
//   a/b         with a '/' inside: the path's last names, from the start of a name ("b/c"
//               matches a/b/c, not ab/c)
//   /a/b        a leading '/' ties it to the folder checked: the whole path
//   name/       a trailing '/': folders only
//   *  ?        any run of bytes but '/'; any one byte but '/'
//   **          any run of bytes, '/' too. A pattern that holds it is matched against the path
//               from the start of any name ("a/**": everything below any folder a, not a
//               itself), or against the whole path where it starts with "**" or '/'
//               ("**/x": x at any depth; "/a/**/b": b two or more levels below /a)
//   dir/***     dir itself (a folder) and everything below it
//   [a-z] [!x]  one byte of a class, never '/': ranges, '!' or '^' first to negate, ']' right
//               after those a member, '\' escaping the next byte, and the ASCII classes of
//               POSIX ([[:alpha:]] and the like)
//   \*          the byte after a backslash as itself, but only in a pattern with one of `*?[`
//               in it: in one without, a backslash is just a byte, as with rsync
//
// Refused as malformed, as none can mean anything: an empty pattern, "/" (and "//"), a class
// without its closing ']', a POSIX class name that does not exist, a backslash that ends the
// pattern with nothing to escape (an odd run of them at its end), and a NUL byte. Everything
// else is taken as rsync takes it, even where it can never match ("a//b", "./a"); a pattern
// never starts a rule of rsync's filter syntax ("- ", "+ ", "!").
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace verify {

class Exclusions {
 public:
  Exclusions();
  ~Exclusions();
  Exclusions(Exclusions&&) noexcept;
  Exclusions& operator=(Exclusions&&) noexcept;

  // Adds a pattern; false, with why it is refused in `why`, when it is malformed.
  bool add(std::string_view pattern, std::string& why);

  bool empty() const;

  // Whether the entry at `path` (relative to the folder checked, '/' between names, no "./"
  // before it and no '/' after it) is left out; `folder` tells whether it is a folder. As with
  // rsync, what is below a folder left out is left out too, but not by this: the walk is not
  // to enter such a folder. Several threads may ask at once.
  bool excluded(std::string_view path, bool folder) const;

  // The same for the entry `name` of the folder at `parent` (as a walk holds it: empty for the
  // folder checked, else its path with a '/' after it), without joining the two where only the
  // name is looked at.
  bool excluded(std::string_view parent, std::string_view name, bool folder) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A pattern file's patterns: one a line, LF or CRLF, lines that start with '#' and empty lines
// skipped, a UTF-8 byte-order mark at its start dropped. Spaces are kept: names may hold them.
std::vector<std::string> patternLines(std::string_view content);

}  // namespace verify
