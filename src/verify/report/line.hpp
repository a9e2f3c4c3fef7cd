// One line of the report, once it is decided: its text, or its JSON object.
#pragma once

#include <string>

#include "verify/base/record.hpp"

namespace verify {

// Appends the line of a decided record, in the words of the text report or as a JSON object,
// and its line end.
void appendLine(std::string& out, const Record& r, bool json);

}  // namespace verify
