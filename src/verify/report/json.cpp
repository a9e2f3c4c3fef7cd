/*
 * Appends JSON text to a string the caller passes in, one object and one newline per appendJson
 * call. A result line is built by hand: appendField places the commas by looking at the end of
 * that string, and appendString escapes values through appendUtf8, which asks validUtf8 about one
 * sequence at a time. Names that are not UTF-8 get a second, base64 field, since the readable one
 * loses their bytes. The totals are gathered in a library document and dumped on a single line.
 */
#include "verify/report/json.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace verify {

namespace {

using Json = nlohmann::ordered_json;

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The exact final length, as each started group of three bytes takes four digits: 4 bytes give
  // (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const auto v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]) << 16 |
                                              static_cast<unsigned char>(bytes[i + 1]) << 8 |
                                              static_cast<unsigned char>(bytes[i + 2]));
    for (int shift = 18; shift >= 0; shift -= 6) out += kDigits[(v >> shift) & 63];
  }
  // One or two bytes are left. They fill the high end of a 24-bit group and '=' pads it to four
  // characters: the bytes 61 ff give "Yf8=", while a single byte gives two digits and "==".
  if (i < bytes.size()) {
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]) << 16);
    if (i + 1 < bytes.size())
      v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string dump(const Json& object) {
  // Indent -1 keeps the object on one line, which the one-object-a-line format needs. The replace
  // handler puts U+FFFD for invalid UTF-8, where the default handler would throw.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

bool validUtf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t more;
    std::uint32_t cp;
    // The lead bytes c0 and c1 are left out because they could only start overlong forms of ASCII;
    // a stray continuation byte falls through to the final else as well.
    if (c >= 0xc2 && c <= 0xdf) {
      more = 1;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      more = 2;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      more = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // i + more is the index of the sequence's last byte, so a sequence cut off by the end of the
    // text is refused before any byte past it is read.
    if (i + more >= n) return false;
    for (std::size_t k = 1; k <= more; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      // Each continuation byte adds six bits: e2 82 ac goes 0x2, 0x82, 0x20ac.
      cp = cp << 6 | (d & 0x3f);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    if ((more == 2 && cp < 0x800) || (more == 3 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += more + 1;
  }
  return true;
}

std::string utcTime(std::int64_t ns, bool withFraction) {
  using namespace std::chrono;
  const sys_time<nanoseconds> t{nanoseconds(ns)};
  // Rounds down, not toward zero, so that times before 1970 keep a non-negative time of day: -1 ns
  // is 1969-12-31T23:59:59.999999999Z.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> time{t - day};
  char text[48];
  if (withFraction) {
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%09lldZ", int(ymd.year()),
                  unsigned(ymd.month()), unsigned(ymd.day()), int(time.hours().count()),
                  int(time.minutes().count()), int(time.seconds().count()),
                  static_cast<long long>(time.subseconds().count()));
  } else {
    // Without the fraction the time of day is dropped too, leaving the date alone.
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()),
                  unsigned(ymd.day()));
  }
  return text;
}

namespace {

// A JSON string of UTF-8 text: quotes, backslashes and control characters escaped, and each
// byte that is not part of UTF-8 as U+FFFD. Returns whether the text was UTF-8.
bool appendString(std::string& out, std::string_view text) {
  out += '"';
  const bool valid = appendUtf8(out, text, [](std::string& to, char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    switch (c) {
      case '"':
        to += "\\\"";
        break;
      case '\\':
        to += "\\\\";
        break;
      case '\n':
        to += "\\n";
        break;
      case '\r':
        to += "\\r";
        break;
      case '\t':
        to += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          to += "\\u00";
          to += kHex[c >> 4];
          to += kHex[c & 15];
        } else {
          to += c;
        }
    }
  });
  out += '"';
  return valid;
}

void appendField(std::string& out, std::string_view key) {
  // No comma after the opening brace, one after anything else. A string value that ends in '{'
  // does not mislead this, because its closing quote comes last. The key is written unescaped, so
  // it must be plain text.
  out += out.back() == '{' ? "\"" : ",\"";
  out += key;
  out += "\":";
}

void appendText(std::string& out, std::string_view key, std::string_view value) {
  appendField(out, key);
  appendString(out, value);
}

void appendName(std::string& out, std::string_view key, std::string_view name) {
  appendField(out, key);
  // The readable field is already written when its bytes prove invalid; the exact ones then follow
  // under the same key with "_base64" added.
  if (!appendString(out, name)) appendText(out, std::string(key) + "_base64", base64(name));
}

}  // namespace

// By hand: one object a line costs nothing next to the line's own work, where a library's
// document of each (its keys and values allocated one by one) made --json 13% slower over
// 20,000 small files. The totals, once a run, go through the library.
void appendJson(std::string& out, const JsonLine& line) {
  // Must come before the first field, as appendField reads the last character of out.
  out += '{';
  appendText(out, "type", line.type);
  appendName(out, "path", line.path);
  appendText(out, "outcome", line.outcome);
  if (!line.reason.empty()) appendText(out, "reason", line.reason);
  if (!line.from.empty()) appendName(out, "from", line.from);
  if (!line.expected.empty()) appendText(out, "expected", line.expected);
  if (!line.computed.empty()) appendText(out, "computed", line.computed);
  // Presence decides here, not the value, so an empty file still reports size 0, whereas empty
  // strings are left out.
  if (line.size) {
    appendField(out, "size");
    out += std::to_string(*line.size);
  }
  if (line.mtime) appendText(out, "mtime", utcTime(*line.mtime));
  if (!line.error.empty()) appendText(out, "error", line.error);
  if (line.redated) {
    appendField(out, "redated");
    out += "true";
  }
  out += "}\n";
}

void appendJson(std::string& out, const JsonTotals& totals) {
  Json o;
  o["type"] = "summary";
  // Made objects explicitly, so that a run without any entries writes {} and not null.
  Json outcomes = Json::object(), reasons = Json::object();
  for (const auto& [name, n] : totals.outcomes) outcomes[std::string(name)] = n;
  for (const auto& [name, n] : totals.reasons) reasons[std::string(name)] = n;
  o["outcomes"] = std::move(outcomes);
  o["reasons"] = std::move(reasons);
  o["files"] = totals.files;
  o["bytes"] = totals.bytes;
  o["too_large"] = totals.tooLarge;
  o["seconds"] = totals.seconds;
  if (totals.scrub) {
    const auto& s = *totals.scrub;
    Json scrub;
    scrub["files"] = s.files;
    scrub["of_files"] = s.ofFiles;
    scrub["bytes"] = s.bytes;
    scrub["of_bytes"] = s.ofBytes;
    if (s.oldest) scrub["oldest_confirmation"] = utcTime(*s.oldest);
    o["scrub"] = std::move(scrub);
  }
  o["status"] = totals.status;
  out += dump(o);
  out += '\n';
}

}  // namespace verify
