#include "verify/tree/filelist.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <system_error>

#include "platform/platform.hpp"
#include "verify/base/text.hpp"
#include "verify/base/times.hpp"
#include "verify/tree/relative.hpp"

namespace verify {

namespace {

// Appends what the stream holds to its end. A pipe works as well as a file.
bool readAll(std::istream& in, std::string& into) {
  char buffer[64 << 10];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
    into.append(buffer, static_cast<std::size_t>(in.gcount()));
  return !in.bad();
}

std::error_code streamError() {
  return errno != 0 ? std::error_code(errno, std::generic_category())
                    : std::make_error_code(std::errc::io_error);
}

// "C:" at the start of a path: a drive on Windows, where such a path is never relative.
// 'PATH', escaped as report lines are. Appended rather than added: g++ 12 warns wrongly on
// some a + b of strings.
std::string quotedPath(std::string_view path) {
  std::string text = "'";
  text.append(escapeName(path)).append(1, '\'');
  return text;
}

}  // namespace

std::optional<std::string> FileList::parse(std::string_view bytes, bool nul) {
  const bool windows = plat::kSeparator == '\\';
  const char end = nul ? '\0' : '\n';
  if (!nul) {
    if (bytes.find('\0') != std::string_view::npos)
      return "a NUL byte in the list of lines: give -0 for paths ended by NUL bytes (a list "
             "must be UTF-8, not UTF-16)";
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);  // a byte-order mark
  }
  std::string path;
  while (!bytes.empty()) {
    const std::size_t cut = bytes.find(end);
    std::string_view raw = bytes.substr(0, cut);
    bytes.remove_prefix(cut == std::string_view::npos ? bytes.size() : cut + 1);
    if (!nul && raw.ends_with('\r')) raw.remove_suffix(1);
    if (raw.empty()) continue;
    std::string given(raw);
    if (windows) std::replace(given.begin(), given.end(), '\\', '/');
    if (given.starts_with('/') || (windows && startsWithDrive(given)))
      return quotedPath(given).append(" in the list is not relative to FOLDER");
    if (!relativePath(given, path))
      return quotedPath(given).append(" in the list may lead out of FOLDER");
    if (path.empty()) {
      whole_ = true;
    } else {
      paths_.push_back(path);
    }
  }
  std::sort(paths_.begin(), paths_.end());
  paths_.erase(std::unique(paths_.begin(), paths_.end()), paths_.end());
  paths_.shrink_to_fit();
  return std::nullopt;
}

std::span<const std::string> FileList::below(std::string_view folder) const {
  const auto from = std::lower_bound(paths_.begin(), paths_.end(), folder);
  const auto to = std::partition_point(from, paths_.end(),
                                       [&](const std::string& p) { return p.starts_with(folder); });
  return {from, to};
}

std::vector<FileList::Child> FileList::children(std::string_view folder) const {
  std::vector<Child> out;
  for (const std::string& p : below(folder)) {
    const std::string_view rest = std::string_view(p).substr(folder.size());
    const std::size_t slash = rest.find('/');
    Child c;
    c.name = rest.substr(0, slash);
    (slash == std::string_view::npos ? c.named : c.through) = true;
    if (!out.empty() && out.back().name == c.name) {
      out.back().through = true;  // "a" then "a/x", or "a/x" then "a/y"
      continue;
    }
    out.push_back(c);
  }
  // A name's own path and those below it may lie apart ("a", "a.txt", "a/x").
  std::sort(out.begin(), out.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
  std::vector<Child> merged;
  merged.reserve(out.size());
  for (const Child& c : out) {
    if (!merged.empty() && merged.back().name == c.name) {
      merged.back().named = merged.back().named || c.named;
      merged.back().through = merged.back().through || c.through;
    } else {
      merged.push_back(c);
    }
  }
  return merged;
}

std::optional<std::string> readFileList(const std::string& name, bool nul, FileList& list) {
  std::string bytes;
  errno = 0;
  if (name == "-") {
    if (!readAll(std::cin, bytes)) return name + ": " + plat::errorText(streamError());
  } else {
    std::ifstream in(std::filesystem::path(std::u8string(name.begin(), name.end())),
                     std::ios::binary);
    if (!in || !readAll(in, bytes)) return name + ": " + plat::errorText(streamError());
  }
  return list.parse(bytes, nul);
}

}  // namespace verify
