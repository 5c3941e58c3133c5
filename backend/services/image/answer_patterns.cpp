/*
 * Holds the compiled patterns that pick pictures out of answer text. Each is built once, on the
 * first call of its function, and handed out by reference afterwards.
 */
#include "backend/services/image/answer_patterns.h"

namespace services {

const RE2& MarkdownImagePattern() {
  static const RE2 pattern(R"re(!\[.*?\]\((https?://[^\)]+)\))re");
  return pattern;
}
const RE2& DataURLHeadPattern() {
  static const RE2 pattern(R"(^data:(image/[a-zA-Z0-9.+-]+);base64$)");
  return pattern;
}

const RE2& DataURLPattern() {
  static const RE2 pattern(R"((data:image/[a-zA-Z0-9.+-]+;base64,[A-Za-z0-9+/=]+))");
  return pattern;
}
const RE2& BareURLPattern() {
  static const RE2 pattern(R"re((https?://[^\s\)"']+))re");
  return pattern;
}
const RE2& APIPathPattern() {
  static const RE2 pattern(R"re((/v1/[^\s\)"']+))re");
  return pattern;
}
// Anchored at both ends, so an empty value or a single space already fails the match.
const RE2& BareBase64Pattern() {
  static const RE2 pattern("^[A-Za-z0-9+/=\r\n]+$");
  return pattern;
}

}  // namespace services
