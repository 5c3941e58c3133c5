#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Standard Base64 (RFC 4648 alphabet, with padding).
std::string Base64Encode(std::string_view data);

// Decodes standard Base64 with padding. Line breaks (CR and LF) inside the
// text are skipped, as MIME-wrapped Base64 carries them; any other character
// outside the alphabet, missing padding or misplaced padding gives nothing.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace platform
