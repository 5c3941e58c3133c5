#pragma once

#include <re2/re2.h>

namespace services {

// What an upstream's free text may carry a picture as; the image answers and
// the assistant's answers are read with the same patterns.
const RE2& MarkdownImagePattern();  // ![...](http(s)://...), the address captured
const RE2& DataURLPattern();        // data:image/...;base64,..., captured whole
const RE2& BareURLPattern();        // an http(s) address, captured
const RE2& APIPathPattern();        // a /v1/... path, captured
const RE2& BareBase64Pattern();     // a whole value of Base64 text (line ends allowed)

// The head of a picture's data address, everything before its comma
// ("data:image/png;base64"), with the media type captured.
const RE2& DataURLHeadPattern();

}  // namespace services
