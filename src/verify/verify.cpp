#include "verify/verify.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "engine/engine.hpp"
#include "platform/platform.hpp"
#include "sweep/sweep.hpp"

namespace {

constexpr std::string_view kPrefix = "sha256sweep-verify: ";
constexpr std::string_view kUsage = "Usage: sha256sweep-verify [--quiet | --status] [FOLDER]\n";
constexpr std::string_view kHelp =
    "Checks every file of FOLDER (by default the current folder) against the SHA-256\n"
    "checksum that sha256sweep stored for it in FOLDER/checksums256, and names the files\n"
    "that sha256sweep would hash but that have no checksum file yet.\n"
    "\n"
    "  --quiet    leave out the OK lines\n"
    "  --status   print nothing on standard output: the exit status tells\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "Exit status: 0 when every checksum file matched its file, 1 when any line says\n"
    "FAILED, 2 when FOLDER or FOLDER/checksums256 cannot be listed.\n";

enum class Show : std::uint8_t { all, failures, nothing };  // default, --quiet, --status

// What is known of a name, once both folders are listed and its checksum file is read.
enum class Known : std::uint8_t {
  fresh,       // selected by the sweep's rules, no checksum file: NEW
  improper,    // a checksum file that is not one
  unreadable,  // a checksum file that could not be read
  toHash,      // a well-formed checksum file: the source goes to the engine
};

// One line of the report. The engine's outcome is filled in by the worker that hashed the
// source, the rest by the main thread before the source is submitted.
struct Line {
  std::string name;
  Known known = Known::toHash;
  bool matched = false;
  std::uint64_t size = 0;  // as listed, where the source was listed
  Digest want{};
  plat::Failure failure;  // reading the checksum file, or opening or reading the source
};

// Keeps each source's outcome in its line; lines are in ascending order of their names, so
// the line is found by a binary search over names that no longer change.
class Collect final : public engine::Sink {
 public:
  explicit Collect(std::vector<Line>& lines) : lines_(lines) {}

  void digested(std::string_view name, const Digest& digest) override {
    Line& line = find(name);
    line.matched = digest == line.want;
  }
  void failed(std::string_view name, const plat::Failure& failure) override {
    find(name).failure = failure;
  }

 private:
  Line& find(std::string_view name) {
    return *std::lower_bound(lines_.begin(), lines_.end(), name,
                             [](const Line& line, std::string_view n) { return line.name < n; });
  }

  std::vector<Line>& lines_;
};

// Standard output in large writes of whole lines. Standard error is written at once, after
// what stdout holds so far, so that a terminal shows both in the order they were made.
class Output {
 public:
  void add(std::string_view text) {
    buffer_ += text;
    if (buffer_.size() >= (64u << 10)) flush();
  }
  void error(std::string_view text) {
    flush();
    plat::writeError(text);
  }
  // A failed write ends the run with status 2: a report that did not reach its reader must
  // not look like a success.
  void flush() {
    if (auto f = plat::writeOutput(buffer_)) {
      std::string text(kPrefix);
      text += "write error: ";
      text += plat::errorText(f.code);
      text += '\n';
      plat::writeErrorAndExit(text, 2);
    }
    buffer_.clear();
  }

 private:
  std::string buffer_;
};

std::string message(std::string_view what, std::string_view cause) {
  std::string text(kPrefix);
  text += what;
  text += ": ";
  text += cause;
  text += '\n';
  return text;
}

int usage(Output& out, std::string_view complaint) {
  out.error(std::string(kPrefix) + std::string(complaint) + "\n" + std::string(kUsage));
  return 2;
}

// The names that have a file in checksums256, in ascending byte order. Entries whose names do
// not end in the suffix are not the sweep's and are left out, as is a bare ".checksum", which
// names no file.
plat::Failure checksumNames(std::vector<std::string>& names) {
  std::vector<plat::Entry> entries;
  if (auto f = plat::listDirectory(kOutputDir, entries)) return f;
  names.reserve(entries.size());
  for (auto& e : entries) names.push_back(std::move(e.name));
  const std::string_view suffix = kSuffix;
  std::erase_if(names, [&](const std::string& n) {
    return n.size() <= suffix.size() || !std::string_view(n).ends_with(suffix);
  });
  for (auto& n : names) n.resize(n.size() - suffix.size());
  std::sort(names.begin(), names.end());
  return {};
}

// One line per name of either list: every name with a checksum file, and every entry that the
// sweep would select but that has none.
std::vector<Line> merge(std::vector<plat::Entry>& entries, std::vector<std::string>& checksums) {
  std::vector<Line> lines;
  const auto add = [&](std::string& name, Known known) -> Line& {
    Line& line = lines.emplace_back();
    line.name = std::move(name);
    line.known = known;
    return line;
  };
  auto e = entries.begin();
  auto c = checksums.begin();
  while (e != entries.end() || c != checksums.end()) {
    if (c == checksums.end() || (e != entries.end() && e->name < *c)) {
      plat::fillMetadata(*e);
      if (isSelected(*e)) add(e->name, Known::fresh);
      ++e;
    } else {
      std::int64_t size = 0;
      if (e != entries.end() && e->name == *c) {
        plat::fillMetadata(*e);
        size = std::max<std::int64_t>(e->size, 0);
        ++e;
      }
      add(*c, Known::toHash).size = static_cast<std::uint64_t>(size);
      ++c;
    }
  }
  return lines;
}

// Reads NAME's checksum file. A link, folder, FIFO or device there is improperly formatted
// and never followed or read; a file too long to be well formed is read only as far as needed
// to tell.
void readChecksum(Line& line, std::string& path) {
  path.assign(kOutputDir).append(1, plat::kSeparator).append(line.name).append(kSuffix);
  char content[kChecksumFileMax + 1];
  std::size_t got = 0;
  bool regular = false;
  if (auto f = plat::readSmallFile(path, content, got, regular)) {
    line.known = Known::unreadable;
    line.failure = f;
    return;
  }
  const auto digest = regular ? parseChecksum({content, got}) : std::nullopt;
  if (!digest) {
    line.known = Known::improper;
    return;
  }
  line.want = *digest;
}

// The checksum file's path as reports show it, with the name's escapes; the mark that tells of
// them goes in front of the whole path.
std::string escapedChecksumPath(const std::string& name) {
  const std::string escaped = escapeName(name);
  if (escaped == name) return checksumPath(name);
  return "\\" + checksumPath(std::string_view(escaped).substr(1));
}

std::string plural(std::size_t n, std::string_view one, std::string_view many) {
  std::string text(kPrefix);
  text += "WARNING: ";
  text += std::to_string(n);
  text += ' ';
  text += n == 1 ? one : many;
  text += '\n';
  return text;
}

int check(Output& out, const std::string& folder, Show show) {
  // The folder is entered only when one is named, so that by default the current folder is
  // read in place, whatever its path.
  if (folder != ".") {
    if (auto f = plat::enterFolder(folder)) {
      out.error(message(folder, plat::errorText(f.code)));
      return 2;
    }
  }
  std::vector<plat::Entry> entries;
  if (auto f = listInOrder(entries)) {
    out.error(message(folder, plat::errorText(f.code)));
    return 2;
  }
  std::vector<std::string> checksums;
  if (auto f = checksumNames(checksums)) {
    out.error(message(kOutputDir, plat::errorText(f.code)));
    return 2;
  }
  std::vector<Line> lines = merge(entries, checksums);
  entries = {};
  checksums = {};

  {
    // Each checksum file is read just before its source is submitted, so that the workers
    // start at once and the reading overlaps the hashing.
    Collect sink(lines);
    engine::Engine hashing(sink);
    std::string path;
    for (auto& line : lines) {
      if (line.known != Known::toHash) continue;
      readChecksum(line, path);
      if (line.known == Known::toHash) hashing.submit(line.name, line.size);
    }
  }

  std::size_t improper = 0, unreadable = 0, mismatched = 0;
  std::string text;
  for (const auto& line : lines) {
    std::string_view verdict;
    switch (line.known) {
      case Known::fresh:
        verdict = "NEW";
        break;
      case Known::improper:
        verdict = "FAILED improperly formatted checksum file";
        ++improper;
        break;
      case Known::unreadable:
        verdict = "FAILED open or read";
        out.error(message(escapedChecksumPath(line.name), plat::errorText(line.failure.code)));
        ++unreadable;
        break;
      case Known::toHash:
        if (line.failure) {
          verdict = "FAILED open or read";
          out.error(message(escapeName(line.name), plat::errorText(line.failure.code)));
          ++unreadable;
        } else if (line.matched) {
          verdict = "OK";
        } else {
          verdict = "FAILED";
          ++mismatched;
        }
        break;
    }
    if (show == Show::nothing || (show == Show::failures && verdict == "OK")) continue;
    text.assign(escapeName(line.name)).append(": ").append(verdict).append(1, '\n');
    out.add(text);
  }
  out.flush();

  // In sha256sum's order and words; like sha256sum, --status leaves them out.
  if (show != Show::nothing) {
    if (improper != 0)
      out.error(plural(improper, "checksum file is improperly formatted",
                       "checksum files are improperly formatted"));
    if (unreadable != 0)
      out.error(
          plural(unreadable, "listed file could not be read", "listed files could not be read"));
    if (mismatched != 0)
      out.error(plural(mismatched, "computed checksum did NOT match",
                       "computed checksums did NOT match"));
  }
  return improper + unreadable + mismatched == 0 ? 0 : 1;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Digest> parseChecksum(std::string_view content) {
  if (content.ends_with("\r\n")) {
    content.remove_suffix(2);
  } else if (content.ends_with('\n')) {
    content.remove_suffix(1);
  }
  Digest digest;
  if (content.size() != 2 * digest.size()) return std::nullopt;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = hexValue(content[2 * i]);
    const int low = hexValue(content[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    digest[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return digest;
}

std::string escapeName(std::string_view name) {
  if (name.find_first_of("\n\\") == std::string_view::npos) return std::string(name);
  std::string out = "\\";
  for (const char c : name) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

int verifyMain(const std::vector<std::string>& args, std::string_view version) {
  Output out;
  Show show = Show::all;
  std::optional<std::string> folder;
  bool options = true;
  // Options may come before or after FOLDER, as with sha256sum; "--" ends them, and of
  // --quiet and --status the last one given counts.
  for (const auto& arg : args) {
    if (options && arg.size() > 1 && arg[0] == '-') {
      if (arg == "--") {
        options = false;
      } else if (arg == "--quiet") {
        show = Show::failures;
      } else if (arg == "--status") {
        show = Show::nothing;
      } else if (arg == "--help") {
        out.add(kUsage);
        out.add(kHelp);
        out.flush();
        return 0;
      } else if (arg == "--version") {
        out.add("sha256sweep-verify " + std::string(version) + "\n");
        out.flush();
        return 0;
      } else {
        return usage(out, "unknown option '" + arg + "'");
      }
    } else if (folder) {
      return usage(out, "extra operand '" + arg + "'");
    } else {
      folder = arg;
    }
  }
  return check(out, folder.value_or("."), show);
}
