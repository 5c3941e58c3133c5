#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace services {

// How a task's picture is named when the browser saves it.

// The extension ("png", "jpg", "gif", "webp", "bmp") of the picture format
// that a file's first bytes show; empty when none matches.
std::string PictureExtension(std::string_view head);

// The name a task's picture is saved under from the browser: the prompt's
// first words (letters and digits of any script, other runs as "-", at most
// 40 characters), "_" and the task number, and the extension of the format
// the file's first bytes show (the stored name always ends in .png, whatever
// the producer sent); "image_<id>" when the prompt leaves nothing.
std::string ImageDownloadName(std::string_view prompt, int64_t taskID, const std::string& path);

}  // namespace services
