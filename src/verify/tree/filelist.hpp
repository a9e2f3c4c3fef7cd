// --files-from: the paths a run takes instead of the whole of FOLDER, read from a file or from
// standard input, one a line or each ended by a NUL byte (-0).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace verify {

class FileList {
 public:
  // Takes the bytes of a list: paths ended by a line end (a CR before it is dropped, so that a
  // list made on Windows reads the same) or with `nul` by NUL bytes; the last one may lack its
  // end. Empty paths are skipped; "." and empty parts of a path are dropped ("./a//b" is
  // "a/b"), and on Windows '\' separates folders too. Returns what is wrong with the list: a
  // path that is absolute or holds "..", which could lead out of FOLDER, or a NUL byte in a
  // list of lines (a list made for -0, or written as UTF-16).
  std::optional<std::string> parse(std::string_view bytes, bool nul);

  // Whether the list names FOLDER itself ("."): all of it is taken.
  bool whole() const { return whole_; }

  // A name of a folder's that the list names: itself, or paths below it, or both.
  struct Child {
    std::string_view name;
    bool named = false;    // the path itself is listed
    bool through = false;  // paths below it are listed
  };
  // The names of the folder at `folder` ("" or "a/b/") that the list names, in byte order.
  std::vector<Child> children(std::string_view folder) const;

  // The paths listed below `folder` ("a/b/"), in byte order.
  std::span<const std::string> below(std::string_view folder) const;

  // The paths listed, FOLDER itself left out.
  std::size_t size() const { return paths_.size(); }

 private:
  std::vector<std::string> paths_;  // relative to FOLDER, '/' between names; sorted, once each
  bool whole_ = false;
};

// Reads the list `name` ("-": standard input) whole and parses it. The complaint where it
// cannot be read (the file's name and the system's text) or parse() refuses it.
std::optional<std::string> readFileList(const std::string& name, bool nul, FileList& list);

}  // namespace verify
