#pragma once

#include <string>
#include <string_view>

#include "backend/platform/result.h"

namespace services::demo {

// Sides of a demo picture are kept within these bounds whatever a request
// asks for, so one request cannot make the demo render a giant canvas.
inline constexpr int kMinPictureSide = 16;
inline constexpr int kMaxPictureSide = 4096;

// The words of a prompt drawn on its picture: at most six words and at most
// 32 characters, cut on character boundaries; a placeholder when the prompt
// has none.
std::string PictureCaption(std::string_view prompt);

// A PNG of width x height (each clamped to the bounds above): a diagonal
// gradient whose colours and direction come from the prompt's SHA-256, with
// the prompt's first words drawn in the middle. The same prompt and size give
// the same picture; two prompts give visibly different ones.
platform::Result<std::string> RenderDemoPicture(std::string_view prompt, int width, int height);

}  // namespace services::demo
