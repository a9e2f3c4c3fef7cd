/*
 * Formats one manifest line for a path and its digest in the chosen export format and appends it
 * to the caller's string. The formats differ in how they keep a name with line breaks on one line:
 * bagit percent-encodes it, while the others use backslash escapes and put a backslash at the
 * start of the line.
 */
#include "verify/report/manifest_line.hpp"

namespace verify {

namespace {

bool needsEscapes(std::string_view name) {
  return name.find_first_of("\\\n\r") != std::string_view::npos;
}

void appendEscaped(std::string& out, std::string_view name) {
  for (const char c : name) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
}

void appendPercentEncoded(std::string& out, std::string_view name) {
  for (const char c : name) {
    switch (c) {
      // The percent sign is encoded too, so that a name holding a literal "%0A" becomes "%250A"
      // and stays distinct from a line feed.
      case '%':
        out += "%25";
        break;
      case '\n':
        out += "%0A";
        break;
      case '\r':
        out += "%0D";
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

void appendManifestLine(std::string& out, Export format, std::string_view path,
                        const Digest& digest) {
  const auto hex = toHex(digest);
  // A view into hex, which therefore has to stay alive until the line is appended.
  const std::string_view digits(hex.data(), hex.size());
  switch (format) {
    case Export::bagit:
      out.append(digits).append("  data/");
      appendPercentEncoded(out, path);
      break;
    case Export::bsd:
      // The mark precedes the whole line, not the name, and must be decided from the raw path
      // before anything else is written.
      if (needsEscapes(path)) out += '\\';
      out.append("SHA256 (");
      appendEscaped(out, path);
      out.append(") = ").append(digits);
      break;
    case Export::sha256sum:
    case Export::none:
      if (needsEscapes(path)) out += '\\';
      out.append(digits).append("  ");
      appendEscaped(out, path);
      break;
  }
  out += '\n';
}

}  // namespace verify
