/*
 * Turns a free-form page name into a short key of plain characters, which the page cache uses in
 * folder and file names.
 */
#include "backend/services/page_cache/cache_key.h"

#include "backend/platform/strings.h"

namespace services {
namespace {

constexpr size_t kMaxKeyLength = 80;

bool isKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string trimChar(std::string_view s, char c) {
  size_t begin = s.find_first_not_of(c);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(c);
  return std::string(s.substr(begin, end - begin + 1));
}

}  // namespace

std::string sanitizePageCacheKey(std::string_view key) {
  std::string lowered = platform::ToLower(trimChar(platform::TrimSpace(key), '/'));
  if (lowered.empty()) return {};
  // "/Home//Page 1!/" arrives here as "home//page 1!"; the loop makes it "home-page-1-" and the
  // trim leaves "home-page-1".
  std::string replaced;
  bool in_run = false;
  for (char c : lowered) {
    if (isKeyChar(c)) {
      replaced += c;
      in_run = false;
    } else if (!in_run) {
      replaced += '-';
      in_run = true;
    }
  }
  std::string out = trimChar(replaced, '-');
  // Only single-byte characters are left by now, so the cut cannot split one.
  if (out.size() > kMaxKeyLength) out.resize(kMaxKeyLength);
  return out;
}

}  // namespace services
