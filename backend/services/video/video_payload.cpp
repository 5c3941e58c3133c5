/*
 * Builds the JSON body that creates a video task from a request and the catalog entry for its
 * variant, mode and size. The images are gathered first, because the prompt rewriting needs their
 * count and its marker numbers are positions in that list. Two prompt styles have their own
 * rewriter, and both look for a marker or note before appending it. A failed normalization or a
 * missing catalog entry ends the build with an error.
 */
#include "backend/services/video/video_payload.h"

#include <functional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "backend/platform/strings.h"
#include "backend/services/catalog/canvas_catalog.h"
#include "backend/services/catalog/canvas_video.h"

namespace services {

using nlohmann::json;

namespace {

// Compared byte for byte with the request's mode, which is also a key of the catalog's profiles,
// so a changed character would silently select another branch.
constexpr std::string_view kModeFirstFrame = "首帧生成视频";
constexpr std::string_view kModeFirstLastFrame = "首尾帧生成视频";
constexpr std::string_view kModeMultiReference = "多参考图生成视频";
// Searched for as a part of the mode's name, not compared as a whole, so longer names containing
// it count as well.
constexpr std::string_view kModeOmniReference = "全能参考";

constexpr std::string_view kFirstFrameNote = "当前图片为视频固定首帧";
constexpr std::string_view kLastFrameNote = "当前图片为视频固定尾帧";
constexpr std::string_view kPersonNote = "当前图片为人物参考图，保持人物外貌一致";

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Every match of `pattern` (one capturing group) replaced by what `replace`
// makes of the whole match and the group.
std::string replaceEach(
    const std::string& text, const RE2& pattern,
    const std::function<std::string(std::string_view, std::string_view)>& replace) {
  std::string out;
  // The matched groups are views into `text`, so their distance from its start gives byte offsets.
  // That holds only while `text` stays unchanged, which is why the result grows in a separate
  // string.
  re2::StringPiece input(text);
  size_t pos = 0;
  re2::StringPiece groups[2];
  while (pos <= text.size() && pattern.Match(input, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    const size_t start = static_cast<size_t>(groups[0].data() - text.data());
    const size_t end = start + groups[0].size();
    out.append(text, pos, start - pos);
    out += replace(std::string_view(groups[0].data(), groups[0].size()),
                   std::string_view(groups[1].data(), groups[1].size()));
    if (end == start) {
      // An empty match cannot happen with these patterns; step on regardless.
      if (end < text.size()) out += text[end];
      pos = end + 1;
    } else {
      pos = end;
    }
  }
  // Copies what follows the last match, or the whole text when nothing matched.
  if (pos < text.size()) out.append(text, pos, std::string::npos);
  return out;
}

const RE2& chineseNumeralMarker() {
  static const RE2 pattern(R"(@图\s*([一二三四五六七八九]))");
  return pattern;
}

// Takes the whole run of digits, so "@图12" is seen as 12 and not as 1 followed by a stray 2.
// Letter case is ignored, and markers already written as "@Image3" match too, which rewrites them
// to themselves.
const RE2& digitMarker() {
  static const RE2 pattern(R"((?i)@(?:图|image|img)\s*([0-9]+))");
  return pattern;
}

// Returns 1 to 9, or 0 for any other text. The marker pattern captures only these nine numerals,
// so promoPrompt does not meet the 0.
int chineseNumeralValue(std::string_view numeral) {
  static constexpr std::string_view kNumerals[] = {"一", "二", "三", "四", "五",
                                                   "六", "七", "八", "九"};
  for (int i = 0; i < 9; ++i) {
    if (numeral == kNumerals[i]) return i + 1;
  }
  return 0;
}

// Both the search for a note and its appending use this one format; if they differed, a repeated
// call would add the note again.
std::string note(int image, std::string_view text) {
  return fmt::format("@Image{} {}", image, text);
}

std::string seedancePrompt(std::string text, std::string_view mode, int count) {
  // Markers are added only when the prompt has none at all: "a cat" with two images becomes "a cat
  // @图1 @图2". A single marker by the user leaves the rest unmentioned.
  if (!RE2::PartialMatch(text, videoImageMarker())) {
    for (int i = 1; i <= count; ++i) text += fmt::format(" @图{}", i);
  }
  // The short phrase is part of the appended note as well, so it detects both the user's own
  // wording and an earlier run.
  if (mode == kModeFirstFrame && !contains(text, "固定首帧")) {
    text += "\n\n@图1 当前图片为视频固定首帧";
  }
  // Both frame notes are added together here, and only the last-frame phrase is checked. With
  // fewer than two images there is no second one to point at.
  if (mode == kModeFirstLastFrame && count >= 2 && !contains(text, "固定尾帧")) {
    return text + "\n\n@图1 当前图片为视频固定首帧\n@图2 当前图片为视频固定尾帧";
  }
  return text;
}

std::string promoPrompt(const std::string& prompt, std::string_view mode, int count) {
  // Chinese numerals are converted first: "@图二" becomes "@Image2", which the digit pass then
  // leaves the same.
  std::string text =
      replaceEach(prompt, chineseNumeralMarker(), [](std::string_view, std::string_view numeral) {
        return fmt::format("@Image{}", chineseNumeralValue(numeral));
      });
  text = replaceEach(text, digitMarker(), [](std::string_view match, std::string_view digits) {
    // Only a single digit from 1 to 9 is rewritten; "@图0" and "@图12" stay as typed.
    if (digits.size() == 1 && digits[0] >= '1' && digits[0] <= '9') {
      return fmt::format("@Image{}", digits);
    }
    return std::string(match);
  });
  if ((mode == kModeFirstFrame || mode == kModeFirstLastFrame) &&
      !contains(text, note(1, kFirstFrameNote))) {
    text += "\n" + note(1, kFirstFrameNote);
  }
  if (mode == kModeFirstLastFrame && count >= 2 && !contains(text, note(2, kLastFrameNote))) {
    text += "\n" + note(2, kLastFrameNote);
  }
  // Each image gets its own numbered note, and the check is made per image, so a prompt that
  // already has the note for image 1 gains only the others.
  if (mode == kModeMultiReference || contains(mode, kModeOmniReference)) {
    for (int i = 1; i <= count; ++i) {
      if (!contains(text, note(i, kPersonNote))) text += "\n" + note(i, kPersonNote);
    }
  }
  return text;
}

json urlList(const std::vector<std::string>& urls) {
  json list = json::array();
  for (const auto& url : urls) list.push_back(json{{"url", url}});
  return list;
}

}  // namespace

std::string canvasVideoPrompt(std::string_view prompt, std::string_view style,
                              std::string_view mode, int count) {
  std::string text = platform::TrimSpace(prompt);
  // Without images there is nothing to number, so the style no longer matters and just the trimmed
  // prompt is sent.
  if (style == "plain" || count == 0) return text;
  if (style == "seedance") return seedancePrompt(std::move(text), mode, count);
  return promoPrompt(text, mode, count);
}

platform::Result<json> buildCanvasVideoPayload(const VideoGenRequest& original) {
  VideoGenRequest req = original;
  if (auto normalized = NormalizeCanvasVideoRequest(&req); !normalized.ok()) {
    return normalized.error();
  }
  const auto& profiles = canvasCatalog().Profiles;
  auto byVariant = profiles.find(req.Variant);
  if (byVariant == profiles.end()) return platform::Error{"未找到当前视频模式的接口配置"};
  auto profile = byVariant->second.find(req.GenerationMode);
  if (profile == byVariant->second.end()) return platform::Error{"未找到当前视频模式的接口配置"};
  // The key joins both choices with a bar: "16:9" and "720p" are looked up as "16:9|720p".
  auto selection = profile->second.Selections.find(req.AspectRatio + "|" + req.Resolution);
  if (selection == profile->second.Selections.end()) {
    return platform::Error{"未找到当前视频尺寸的接口配置"};
  }

  // Starts from the catalog's members in a fresh object, so the reference lists added below never
  // reach the shared catalog. A list added later replaces a catalog member of the same name.
  json extra = json::object();
  if (selection->second.Extra.is_object()) {
    for (const auto& [key, value] : selection->second.Extra.items()) extra[key] = value;
  }

  json images = json::array();
  if (req.GenerationMode == kModeFirstFrame) {
    images.push_back(json{{"url", req.FirstFrameB64}});
  } else if (req.GenerationMode == kModeFirstLastFrame) {
    // The first frame must stay ahead of the last one: the prompt notes call them image 1 and
    // image 2.
    images.push_back(json{{"role", "first_frame"}, {"url", req.FirstFrameB64}});
    images.push_back(json{{"role", "last_frame"}, {"url", req.LastFrameB64}});
  } else {
    for (const auto& url : req.RefImagesB64) {
      images.push_back(json{{"role", "reference_image"}, {"url", url}});
    }
  }

  json payload = json::object();
  payload["model"] = req.Variant;
  payload["seconds"] = req.Duration;
  // Has to run before `images` is moved into `extra`, or the count would no longer be reliable.
  // Reference videos and audios are not counted.
  payload["prompt"] = canvasVideoPrompt(req.Prompt, profile->second.PromptStyle, req.GenerationMode,
                                        static_cast<int>(images.size()));
  if (!selection->second.Size.empty()) payload["size"] = selection->second.Size;
  if (req.GenerationMode == kModeFirstFrame) {
    // front() is valid because the first-frame branch above has added exactly one entry.
    payload["input_reference"] = images.front();
  } else if (!images.empty()) {
    extra["reference_images"] = std::move(images);
  }
  if (!req.RefVideos.empty()) extra["reference_videos"] = urlList(req.RefVideos);
  if (!req.RefAudios.empty()) extra["reference_audios"] = urlList(req.RefAudios);
  // Moved in last, once all the reference lists have been written to it.
  payload["extra"] = std::move(extra);
  return payload;
}

}  // namespace services
