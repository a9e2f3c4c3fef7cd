// Reading a manifest of another tool's, whole, line by line (manifest.hpp). Each form is told
// apart by its lines: hashdeep's by its header, BagIt's by the manifest's name (its lines look
// like sha256sum's, but percent-encode what they cannot hold), sha256sum's and the tagged
// form by their shapes, a line starting with '\' where GNU escaped the name.
#include "verify/tree/manifest.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/platform.hpp"
#include "verify/base/text.hpp"
#include "verify/tree/relative.hpp"

namespace verify {

namespace {

std::size_t hexRun(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && std::isxdigit(static_cast<unsigned char>(s[n]))) ++n;
  return n;
}

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

Digest digestOf(std::string_view hex) {
  Digest d{};
  for (std::size_t i = 0; i < d.size(); ++i)
    d[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return d;
}

// The algorithm whose digests are `digits` hexadecimal digits long, of those in use beside
// SHA-256; empty for none.
std::string_view algorithmOf(std::size_t digits) {
  switch (digits) {
    case 32:
      return "MD5";
    case 40:
      return "SHA-1";
    case 56:
      return "SHA-224";
    case 96:
      return "SHA-384";
    case 128:
      return "SHA-512";
    default:
      return {};
  }
}

// A line's digest and the name it gives, or why it cannot be taken.
struct Line {
  std::string_view hex;
  std::string name;
  std::string complaint;  // after "NAME:LINE: "
};

// What a digest of `hex` is, where it is not SHA-256's.
std::string wrongDigest(std::string_view hex) {
  if (const auto other = algorithmOf(hex.size()); !other.empty())
    return std::string("a digest of ").append(other).append(", not SHA-256");
  return std::string("a digest of ")
      .append(std::to_string(hex.size()))
      .append(" digits, not SHA-256's 64");
}

// GNU's escapes in a name of a line that starts with '\': "\\", "\n" and "\r". False where
// another follows a '\'.
bool unescape(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\') {
      out += in[i];
      continue;
    }
    if (++i == in.size()) return false;
    switch (in[i]) {
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      default:
        return false;
    }
  }
  return true;
}

constexpr std::string_view kUnreadable = "cannot be read as a manifest's line";

// sha256sum's "HEX  NAME" and "HEX *NAME", or the tagged "SHA256 (NAME) = HEX" of BSD and of
// sha256sum --tag; either escaped.
Line gnuLine(std::string_view text) {
  Line line;
  const bool escaped = text.starts_with('\\');
  if (escaped) text.remove_prefix(1);
  std::string_view name;
  const std::size_t open = text.find(" (");
  const std::size_t close = text.rfind(") = ");
  const std::size_t run = hexRun(text);
  const bool tagged = open != std::string_view::npos && open > 0 &&
                      close != std::string_view::npos && close > open &&
                      std::all_of(text.begin(), text.begin() + open, [](char c) {
                        return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
                      });
  if (tagged) {
    const std::string_view algorithm = text.substr(0, open);
    line.hex = text.substr(close + 4);
    name = text.substr(open + 2, close - open - 2);
    if (line.hex.empty() || hexRun(line.hex) != line.hex.size() || name.empty()) {
      line.complaint = kUnreadable;
    } else if (algorithm != "SHA256") {
      line.complaint = std::string("a digest of ").append(algorithm).append(", not SHA-256");
    } else if (line.hex.size() != 64) {
      line.complaint = wrongDigest(line.hex);
    }
  } else {
    line.hex = text.substr(0, run);
    if (run == 0 || text.size() < run + 3 || text[run] != ' ' ||
        (text[run + 1] != ' ' && text[run + 1] != '*')) {
      line.complaint = kUnreadable;
    } else if (run != 64) {
      line.complaint = wrongDigest(line.hex);
    }
    name = text.substr(std::min(text.size(), run + 2));
  }
  if (!line.complaint.empty()) return line;
  if (!escaped) {
    line.name = name;
  } else if (!unescape(name, line.name)) {
    line.complaint = kUnreadable;
  }
  return line;
}

// A BagIt manifest's "HEX PATH", one or more blanks between, the path's line ends and '%'
// percent-encoded.
Line bagLine(std::string_view text) {
  Line line;
  const std::size_t run = hexRun(text);
  std::size_t at = run;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  line.hex = text.substr(0, run);
  if (run == 0 || at == run || at == text.size()) {
    line.complaint = kUnreadable;
    return line;
  }
  if (run != 64) {
    line.complaint = wrongDigest(line.hex);
    return line;
  }
  for (std::size_t i = at; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const std::string code{
          static_cast<char>(std::toupper(static_cast<unsigned char>(text[i + 1]))),
          static_cast<char>(std::toupper(static_cast<unsigned char>(text[i + 2])))};
      if (code == "0A" || code == "0D" || code == "25") {
        line.name += code == "0A" ? '\n' : code == "0D" ? '\r' : '%';
        i += 2;
        continue;
      }
    }
    line.name += text[i];
  }
  return line;
}

// hashdeep's columns, as its "%%%% size,md5,sha256,filename" line names them.
struct Columns {
  std::size_t count = 0;          // 0 until the line is read
  std::size_t sha256 = SIZE_MAX;  // the digest's column
};

Line hashdeepLine(std::string_view text, const Columns& columns) {
  Line line;
  if (columns.count == 0) {
    line.complaint = "a hashdeep row before its columns line";
    return line;
  }
  std::size_t at = 0;
  for (std::size_t column = 0; column + 1 < columns.count; ++column) {
    const std::size_t comma = text.find(',', at);
    if (comma == std::string_view::npos) {
      line.complaint = kUnreadable;
      return line;
    }
    if (column == columns.sha256) line.hex = text.substr(at, comma - at);
    at = comma + 1;
  }
  line.name = text.substr(at);
  if (line.name.empty() || line.hex.empty() || hexRun(line.hex) != line.hex.size()) {
    line.complaint = kUnreadable;
  } else if (line.hex.size() != 64) {
    line.complaint = wrongDigest(line.hex);
  }
  return line;
}

// "a,b,c" as its names.
std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t comma = text.find(',');
    out.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

// "'PATH' WHY", the path escaped as report lines are. Appended rather than added: g++ 12 warns
// wrongly on some a + b of strings.
std::string quoted(std::string_view path, std::string_view why) {
  std::string text = "'";
  text.append(escapeName(path)).append("' ").append(why);
  return text;
}

// "C:" at the start of a path: a drive, where a path made on Windows is never relative.
// The algorithm of a BagIt manifest by its name ("manifest-sha256.txt"), or nothing where the
// name is not a bag's manifest.
std::optional<std::string> bagAlgorithm(std::string_view name) {
  const std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (!name.starts_with("manifest-") || !name.ends_with(".txt")) return std::nullopt;
  return std::string(name.substr(9, name.size() - 13));
}

}  // namespace

std::optional<std::string> Manifest::take(std::string_view given, const Digest& digest,
                                          const Place& place) {
  std::string raw(given);
#ifdef _WIN32
  std::replace(raw.begin(), raw.end(), '\\', '/');
#endif
  if (raw.find('\0') != std::string::npos) return std::string(kUnreadable);
  if (raw.starts_with('/') || startsWithDrive(raw))
    return quoted(raw, "is not relative to the manifest's folder");
  std::string path;
  if (!relativePath(raw, path)) return quoted(raw, "may lead out of FOLDER");
  if (path.empty()) return std::string(kUnreadable);
  if (place.outside || !path.starts_with(place.above)) return quoted(raw, "leads out of FOLDER");
  path = place.below + path.substr(place.above.size());
  const auto [it, added] = digests_.emplace(std::move(path), digest);
  if (!added && it->second != digest) return quoted(raw, "is listed before with another digest");
  return std::nullopt;
}

std::optional<std::string> Manifest::parse(std::string_view name, std::string_view bytes,
                                           const Place& place) {
  const auto refuse = [&](std::size_t number, std::string_view why) {
    digests_.clear();
    std::string text(name);
    text.append(":").append(std::to_string(number)).append(": ").append(why);
    return text;
  };
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  const auto bag = bagAlgorithm(name);
  if (bag && *bag != "sha256")
    return refuse(1, std::string("a BagIt manifest of ").append(*bag).append(", not SHA-256"));
  bool hashdeep = false;
  Columns columns;
  for (std::size_t number = 1; !bytes.empty(); ++number) {
    const std::size_t cut = bytes.find('\n');
    std::string_view text = bytes.substr(0, cut);
    bytes.remove_prefix(cut == std::string_view::npos ? bytes.size() : cut + 1);
    if (text.ends_with('\r')) text.remove_suffix(1);
    if (text.find_first_not_of(" \t") == std::string_view::npos) continue;
    if (number == 1 && text == "%%%% HASHDEEP-1.0") {
      hashdeep = true;
      continue;
    }
    Line line;
    if (hashdeep) {
      if (text.starts_with("##")) continue;
      if (text.starts_with("%%%% ")) {
        const auto names = split(text.substr(5));
        columns.count = names.size();
        const auto it = std::find(names.begin(), names.end(), "sha256");
        if (it == names.end() || names.back() != "filename")
          return refuse(number, "hashdeep's columns hold no sha256");
        columns.sha256 = static_cast<std::size_t>(it - names.begin());
        continue;
      }
      line = hashdeepLine(text, columns);
    } else if (bag) {
      line = bagLine(text);
    } else {
      line = gnuLine(text);
    }
    if (!line.complaint.empty()) return refuse(number, line.complaint);
    if (auto complaint = take(line.name, digestOf(line.hex), place))
      return refuse(number, *complaint);
  }
  return std::nullopt;
}

std::vector<std::string> Manifest::paths() const {
  std::vector<std::string> out;
  out.reserve(digests_.size());
  for (const auto& [path, digest] : digests_) out.push_back(path);
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

std::filesystem::path whole(const std::string& name) {
  std::error_code error;
  auto path = std::filesystem::absolute(
                  std::filesystem::path(std::u8string(name.begin(), name.end())), error)
                  .lexically_normal();
  if (!path.has_filename() && path.has_parent_path() && path != path.root_path())
    path = path.parent_path();
  return path;
}

bool within(const std::filesystem::path& relative) {
  return !relative.empty() && *relative.begin() != "..";
}

std::string text(const std::filesystem::path& path) {
  const std::u8string s = path.generic_u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace

std::optional<std::string> readManifest(const std::string& name, const std::string& folder,
                                        Manifest& manifest) {
  std::string bytes;
  errno = 0;
  {
    std::ifstream in(std::filesystem::path(std::u8string(name.begin(), name.end())),
                     std::ios::binary);
    char buffer[64 << 10];
    while (in && (in.read(buffer, sizeof buffer) || in.gcount() > 0))
      bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (!in.is_open() || in.bad()) {
      const std::error_code cause = errno != 0 ? std::error_code(errno, std::generic_category())
                                               : std::make_error_code(std::errc::io_error);
      return std::string(name).append(": ").append(plat::errorText(cause));
    }
  }
  const auto at = whole(name).parent_path(), top = whole(folder);
  Manifest::Place place;
  if (const auto down = at.lexically_relative(top); within(down)) {
    if (down != ".") place.below = text(down).append("/");
  } else if (const auto up = top.lexically_relative(at); within(up)) {
    place.above = text(up).append("/");
  } else {
    place.outside = true;
  }
  return manifest.parse(name, bytes, place);
}

}  // namespace verify
