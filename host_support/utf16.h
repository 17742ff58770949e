// UTF-8 to UTF-16, for the library's wide-string arguments (create_context, set_filename).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvel_host {

// The UTF-16 form of utf8, or nothing when utf8 is not valid UTF-8: a stray or missing
// continuation byte, an overlong form, a surrogate, or a value above U+10FFFF.
std::optional<std::u16string> utf16_from_utf8(std::string_view utf8);

} // namespace morvel_host
