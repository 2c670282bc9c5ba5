// text.h - text helpers shared by the host's output formats.
#pragma once

#include <string>

namespace host {

// The text with every byte that does not start a valid UTF-8 sequence
// (overlong forms, surrogates and values past U+10FFFF included) replaced by
// U+FFFD. Formats whose readers refuse bad UTF-8 pass values through this.
std::string utf8_clean(const std::string &s);

}  // namespace host
