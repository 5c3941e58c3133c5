#pragma once

#include <string>
#include <string_view>

namespace services {

// The part of a file name from its last dot, when that dot comes after the
// last slash or backslash; empty otherwise.
std::string_view FileNameExtension(std::string_view name);

// A file name stem from an uploaded name: the extension dropped, at most the
// first 20 bytes kept, every character other than an ASCII letter, digit,
// "-" or "_" turned into one "_" (each byte of a character cut by the limit,
// or of an invalid sequence, into one "_").
std::string sanitizeFilename(std::string_view name);

}  // namespace services
