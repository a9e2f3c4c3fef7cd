/*
 * Turns names and error codes into report text; checksumShown builds on escapeName and moves its
 * leading mark to the front of the whole path.
 */
#include "verify/base/text.hpp"

#include "format/format.hpp"
#include "platform/platform.hpp"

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

std::string checksumShown(std::string_view folder, std::string_view name) {
  std::string file;
  checksumFileOf(std::string(folder).append(name), file);
  std::string escaped = escapeName(file);
  // Any escape also adds the leading mark, so a difference means there is one to move.
  const bool marked = escaped != file;
  if (marked) escaped.erase(0, 1);
  // Done after escaping: a separator that is itself a backslash would otherwise be doubled like
  // one in a name.
  for (char& c : escaped)
    if (c == '/') c = plat::kSeparator;
  std::string shown = marked ? "\\." : ".";
  shown += plat::kSeparator;
  return shown + escaped;
}

std::string causeLine(std::string_view what, std::error_code cause) {
  std::string text(kPrefix);
  text += what;
  text += ": ";
  text += plat::errorText(cause);
  text += '\n';
  return text;
}
