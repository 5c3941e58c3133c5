/*
 * Pins the embedded canvas catalog to tables written out here and tests the code that loads and
 * queries it. The document is read twice: through the loader into lookup tables, and as ordered
 * JSON where the written order matters. Expected rows list the image and video families; the tests
 * walk them to check menus, then cross-check sub-model settings against request profiles. Small
 * hand-made documents cover normalization and load failures, and the last tests cover the
 * process-wide tables, lookups, the marker pattern and task states.
 */
#include "backend/services/catalog/canvas_catalog.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

namespace services {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

// The embedded document with its members in written order, for the checks
// that concern order (the parsed tables are maps).
const nlohmann::ordered_json& writtenDocument() {
  // Parsed on first use and kept for the whole run, so references into it stay valid between
  // tests.
  static const nlohmann::ordered_json document = nlohmann::ordered_json::parse(canvasCatalogJSON());
  return document;
}

// Loads the catalog once and shares it. If loading fails, the test that called first reports it
// and the tables stay empty; later at() calls then throw. The static owns the tables, so the
// returned reference stays valid.
const CanvasCatalog& loadedCatalog() {
  static const CanvasCatalogTables tables = [] {
    auto loaded = LoadCanvasCatalog(canvasCatalogJSON());
    EXPECT_TRUE(loaded.ok()) << loaded.message();
    return loaded.ok() ? std::move(loaded).value() : CanvasCatalogTables{};
  }();
  return tables.catalog;
}

// One expected image family. The key is what requests and lookups use, while the display name is
// the text shown for it and may differ.
struct ImageFamilyRow {
  std::string key;
  std::string display;
  Strings resolutions;
  Strings variants;
};

// Row order matters: it is compared with the written order of the families, and the lookup test at
// the end reads rows 6 and 7 by index.
const std::vector<ImageFamilyRow>& imageFamilyRows() {
  static const std::vector<ImageFamilyRow> rows = {
      {"image2", "GPT Image2(备用标准口）", {"1k", "2k", "4k"}, {"(默认)"}},
      {"image2-5-standard", "GPT Image2.5（标准口)", {"1k", "2k", "4k"}, {"(默认)"}},
      {"image2-5-native-4k",
       "GPTImage2.5(原生4k口)",
       {"1k", "2k", "4k"},
       {"gpt-image-2.5-sunburst-原生4k", "gpt-image-2.5-flare-原生4k"}},
      {"image2-5-benefit", "GPT Image2.5（特价口)", {"1k", "2k", "4k"}, {"(默认)"}},
      {"image2-benefit", "GPT Image2(福利特价口)", {"1k", "2k", "4k"}, {"(默认)"}},
      {"image2-adobe", "GPT Image2 (Adobe高质口)", {"1k", "2k", "4k"}, {"(默认)"}},
      {"tarvik-volcano-stable",
       "【Tarvik】火山稳定出图",
       {"1k", "2k", "4k"},
       {"Tarvik图片4.0", "Tarvik图片4.5", "Tarvik图片5.0", "Tarvik图片5.0pro"}},
      {"banana-standard",
       "香蕉系列（标准接口）",
       {"1k", "2k", "4k"},
       {"香蕉2（标准接口）", "香蕉2.1（标准接口）", "香蕉pro（标准接口）",
        "香蕉pro-备用（标准接口）"}},
      {"image2-4k-native", "GPT Image2—专业作图（4k原生口）", {"4k"}, {"(默认)"}},
  };
  return rows;
}

// One expected video family. Ratios, resolutions and durations are not listed, since they are set
// per sub-model and checked by the invariants.
struct VideoFamilyRow {
  std::string key;
  std::string display;
  Strings variants;
};

// Both orders matter here. The families must match the video order, and their sub-models, strung
// together, must match the written order of the profiles. The first row also supplies expected
// names to the watermark check.
const std::vector<VideoFamilyRow>& videoFamilyRows() {
  static const std::vector<VideoFamilyRow> rows = {
      {"happyhorse-video",
       "【官方稳定版】快乐马（按秒）",
       {"happyhorse-1.1-i2v-720p", "happyhorse-1.1-i2v-1080p", "happyhorse-1.1-r2v-720p",
        "happyhorse-1.1-r2v-1080p"}},
      {"omni",
       "omni",
       {"omni-fast-视频生成（无水印）", "omni-fast-视频生成（带水印）",
        "omni-fast-视频编辑（无水印）", "omni-fast-视频编辑（带水印）"}},
      {"【官方稳定版】MiniMax-H3",
       "【官方稳定版】MiniMax-H3",
       {"官方h3-720p", "官方h3-1080p", "官方h3-2k"}},
      {"MiniMax-H3（特惠）",
       "MiniMax-H3（特惠）",
       {"开源h3-480p（特惠版）", "开源h3-768p（特惠版）"}},
      {"【官方稳定版】wang-3.0",
       "【官方稳定版】wang-3.0",
       {"官方wang3.0-480p", "官方wang3.0-720p"}},
      {"wan-3.0-720p（特惠）", "wan-3.0-720p（特惠）", {"wan-3.0-720p（特惠）"}},
      {"【官方不卡脸】sd2.5（可高并发）",
       "【官方不卡脸】sd2.5（可高并发）",
       {"【官方稳定版】2.5-480p", "【官方稳定版】2.5-720p"}},
      {"【官方不卡脸】sd2.0-全系列（可高并发）",
       "【官方不卡脸】sd2.0-全系列（可高并发）",
       {"【官方稳定版】sd2.0-480p-mini", "【官方稳定版】sd2.0-480p-fast",
        "【官方稳定版】sd2.0-480p-满血", "【官方稳定版】sd2.0-720p-mini",
        "【官方稳定版】sd2.0-720p-fast", "【官方稳定版】sd2.0-720p-满血"}},
      {"sd-720特惠-900合集（0.8-2元）",
       "sd-720特惠-900合集（0.8-2元）",
       {"sd-720满血-900（不售后）", "sd-720fast-900（不售后）", "sd-2.5-不卡脸900（不售后）"}},
      {"sd-720满血-933合集（2-5元）",
       "sd-720满血-933合集（2-5元）",
       {"sd-720满血-933（按次）", "sd-720满血-933-备用（按次）", "sd-720满血-933（较慢）",
        "sd2.0-720fast（特惠）", "sd2.0-720mini（特惠）"}},
      {"【Adobe渠道】sd2.0",
       "【Adobe渠道】sd2.0",
       {"sd2.0-480fast-ad渠道16x9", "sd2.0-480fast-ad渠道9x16", "sd2.0-480满血-ad渠道16x9",
        "sd2.0-480满血-ad渠道9x16", "sd2.0-720fast-ad渠道16x9", "sd2.0-720fast-ad渠道9x16",
        "sd2.0-720满血-ad渠道16x9", "sd2.0-720满血-ad渠道9x16", "sd2.0-1080满血-ad渠道16x9",
        "sd2.0-1080满血-ad渠道9x16"}},
      {"sd-2.5特惠合集",
       "sd-2.5特惠合集",
       {"sd-2.5-轮换渠道（按次）", "sd-2.5-特惠渠道（按次）", "sd-2.5-豆包渠道（900）",
        "sd-2.5-dala渠道（900）", "sd-2.5-满血+满参数（固定30s）", "sd-2.5-满血+满参数（4-30s）"}},
      {"【sd-均衡区】sd2.0+sd2.5",
       "【sd-均衡区】sd2.0+sd2.5",
       {"sd2.0-720mini-不卡脸（按秒）", "sd2.0-720fast-不卡脸（按秒）",
        "sd2.0-720满血-不卡脸（按秒）", "sd2.5-720均衡版", "sd2.5-480均衡版",
        "【稳定】sd2.0-720满血（按秒）", "【稳定】sd2.0-720fast（按秒）",
        "【稳定】sd2.5-720p（按秒）"}},
      {"【超分区1080p】sd2.0+sd2.5+wan3.0",
       "【超分区1080p】sd2.0+sd2.5+wan3.0",
       {"【超分版】sd2.0-1080p-mini", "【超分版】sd2.0-1080p-fast", "【超分版】sd2.0-1080p-满血",
        "【超分版】sd2.5-1080p", "【特惠超分1080p】sd2.5-30-10-10", "【超分版】wan-3.0-1080p"}},
      {"【sd-933稳定】sd-2.0稳定-933",
       "【sd-933稳定】sd-2.0稳定-933",
       {"sd-720满血-933（稳定）", "sd-720fast-933（稳定）", "sd-720mini-933（稳定）"}},
      {"测试渠道（非管理勿用）",
       "测试渠道（非管理勿用）",
       {"测试模型480p-按次", "测试模型720p-按次", "测试模型1080p-按次", "测试模型480p-按秒",
        "测试模型720p-按秒", "测试模型1080p-按秒"}},
      {"grok-imagine-video-1.5-preview",
       "GROK1.5-Preview（可多参）",
       {"grok-imagine-video-1.5-preview", "grok-1.5-官转接口", "grok-1.5-备用接口",
        "grok-1.5-多参接口", "grok-video-1.5（按秒）"}},
  };
  return rows;
}

// Ordered JSON keeps members as written, so the result can be compared with an expected sequence;
// plain JSON would return them sorted by key.
Strings keysOf(const nlohmann::ordered_json& object) {
  Strings keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(CanvasCatalogTest, ImageFamiliesAreTheMenu) {
  const CanvasCatalog& catalog = loadedCatalog();
  Strings expectedOrder;
  for (const auto& row : imageFamilyRows()) {
    SCOPED_TRACE(row.key);
    expectedOrder.push_back(row.key);
    // A fatal assertion comes first because at() throws on a missing key.
    ASSERT_TRUE(catalog.Images.contains(row.key));
    const json& family = catalog.Images.at(row.key);
    EXPECT_EQ(family.at("display_name"), row.display);
    EXPECT_EQ(family.at("api_type"), "openai_images");
    EXPECT_EQ(catalogStrings(family.at("resolutions")), row.resolutions);
    EXPECT_EQ(catalogStrings(family.at("variants")), row.variants);
    Strings ratios = catalogStrings(family.at("aspect_ratios"));
    EXPECT_FALSE(ratios.empty());
    // Image ratios are written with an "x", as in "16x9"; the video ratios use a colon, as in
    // "16:9".
    for (const auto& ratio : ratios) EXPECT_TRUE(RE2::FullMatch(ratio, "[0-9]+x[0-9]+")) << ratio;
    // Comparing the whole key list catches an extra, missing or moved member in one check.
    EXPECT_EQ(keysOf(writtenDocument()["images"][row.key]),
              (Strings{"display_name", "api_type", "aspect_ratios", "resolutions", "variants"}));
  }
  // Each expected key was found above, so equal sizes mean that the catalog has no further
  // families.
  EXPECT_EQ(catalog.Images.size(), imageFamilyRows().size());
  // The separate order list and the order of the members themselves must both agree with the rows.
  EXPECT_EQ(writtenDocument()["image_order"].get<Strings>(), expectedOrder);
  EXPECT_EQ(keysOf(writtenDocument()["images"]), expectedOrder);
}

TEST(CanvasCatalogTest, VideoFamiliesAreTheMenuInOrder) {
  const CanvasCatalog& catalog = loadedCatalog();
  Strings expectedOrder;
  Strings allVariants;
  for (const auto& row : videoFamilyRows()) {
    SCOPED_TRACE(row.key);
    expectedOrder.push_back(row.key);
    // Appending family by family builds the order in which the profiles have to be written.
    allVariants.insert(allVariants.end(), row.variants.begin(), row.variants.end());
    ASSERT_TRUE(catalog.Videos.contains(row.key));
    const json& family = catalog.Videos.at(row.key);
    EXPECT_EQ(family.at("display_name"), row.display);
    EXPECT_EQ(family.at("api_type"), "unified_video");
    EXPECT_EQ(catalogStrings(family.at("variants")), row.variants);
  }
  EXPECT_EQ(catalog.Videos.size(), 17u);
  EXPECT_EQ(catalog.VideoOrder, expectedOrder);
  // The profiles are written in menu order, one per sub-model, and no name
  // repeats across families.
  EXPECT_EQ(allVariants.size(), 76u);
  // A set drops duplicates, so a name used by two families would make it smaller than 76. Profiles
  // are keyed by the sub-model name alone, so such a clash would merge two of them.
  EXPECT_EQ(std::set<std::string>(allVariants.begin(), allVariants.end()).size(), 76u);
  EXPECT_EQ(keysOf(writtenDocument()["profiles"]), allVariants);
  EXPECT_EQ(catalog.Profiles.size(), 76u);
}

// Duration lists (under "durations" or inside "durations_by_mode") hold whole
// numbers; every other list holds strings.
void expectListShapes(const json& value, const std::string& key, bool underDurationsByMode,
                      const std::string& where) {
  if (value.is_object()) {
    for (const auto& [member, inner] : value.items()) {
      // The member name becomes the key one level down. Under "durations_by_mode" the lists are
      // named after modes, so their key says nothing about numbers and the flag has to carry it.
      // The path is extended only for the failure message.
      expectListShapes(inner, member, key == "durations_by_mode", where + "/" + member);
    }
    return;
  }
  // Strings, numbers and booleans end the walk here. An empty list passes, as it has no element of
  // the wrong kind.
  if (!value.is_array()) return;
  bool numbers = key == "durations" || underDurationsByMode;
  for (const json& element : value) {
    if (numbers) {
      EXPECT_TRUE(element.is_number_integer()) << where << ": " << element;
    } else {
      EXPECT_TRUE(element.is_string()) << where << ": " << element;
    }
  }
}

// Stricter than the shape check: an empty list is refused, and so are zero and negative values,
// since each sub-model must offer at least one usable duration.
bool isWholeNumberList(const json& value) {
  if (!value.is_array() || value.empty()) return false;
  for (const json& element : value) {
    if (!element.is_number_integer() || element.get<int64_t>() <= 0) return false;
  }
  return true;
}

TEST(CanvasCatalogTest, EverySubModelKeepsTheInvariants) {
  const CanvasCatalog& catalog = loadedCatalog();
  // These totals are compared with fixed numbers at the end, so adding or removing a sub-model,
  // mode or selection means updating them along with the expected rows.
  size_t subModels = 0;
  size_t modeProfiles = 0;
  size_t selections = 0;
  std::map<std::string, int> styles;
  std::set<std::string> withoutWatermark;
  for (const auto& [familyKey, family] : catalog.Videos) {
    SCOPED_TRACE(familyKey);
    expectListShapes(family, "", false, familyKey);
    Strings variants = catalogStrings(family.at("variants"));
    const json& configs = family.at("variant_configs");
    // Together with the contains check for each variant, the equal count shows that no
    // configuration belongs to an unlisted sub-model.
    EXPECT_EQ(configs.size(), variants.size());
    for (const auto& variant : variants) {
      SCOPED_TRACE(variant);
      ++subModels;
      ASSERT_TRUE(configs.contains(variant));
      const json& config = configs.at(variant);
      // These three lists drive the checks below: the modes must match the profile, and ratios
      // times resolutions must match its selections.
      Strings modes = catalogStrings(config.at("modes"));
      Strings ratios = catalogStrings(config.at("aspect_ratios"));
      Strings resolutions = catalogStrings(config.at("resolutions"));
      ASSERT_FALSE(modes.empty());
      ASSERT_FALSE(ratios.empty());
      ASSERT_FALSE(resolutions.empty());
      EXPECT_TRUE(isWholeNumberList(config.at("durations")));
      // Each sub-model's configuration repeats the full list of its family, not just its own name.
      EXPECT_EQ(catalogStrings(config.at("variants")), variants);
      if (config.contains("durations_by_mode")) {
        for (const auto& [mode, durations] : config.at("durations_by_mode").items()) {
          // A duration list for a mode that the sub-model does not offer could never be chosen.
          EXPECT_TRUE(std::count(modes.begin(), modes.end(), mode)) << mode;
          EXPECT_TRUE(isWholeNumberList(durations)) << mode;
        }
      }
      for (const char* kind : {"image", "video", "audio"}) {
        const json& limit = config.at("input_limits").at(kind);
        // Zero is allowed and means that this kind of input is not accepted.
        EXPECT_TRUE(limit.is_number_integer() && limit.get<int64_t>() >= 0) << kind;
      }
      if (config.contains("media_by_mode")) {
        for (const auto& [mode, kinds] : config.at("media_by_mode").items()) {
          EXPECT_TRUE(std::count(modes.begin(), modes.end(), mode)) << mode;
          for (const auto& [kind, admitted] : kinds.items()) {
            // Only these two kinds may appear here; an "image" entry would fail.
            EXPECT_TRUE(kind == "video" || kind == "audio") << kind;
            EXPECT_TRUE(admitted.is_boolean()) << kind;
          }
        }
      }

      ASSERT_TRUE(catalog.Profiles.contains(variant));
      const auto& profile = catalog.Profiles.at(variant);
      Strings profileModes;
      for (const auto& [mode, byMode] : profile) profileModes.push_back(mode);
      // Compared as sets because the configuration keeps its written order, while the profile is
      // walked in the order of its own container.
      EXPECT_EQ(std::set<std::string>(profileModes.begin(), profileModes.end()),
                std::set<std::string>(modes.begin(), modes.end()));
      std::set<std::string> styleOfSubModel;
      bool anyWatermark = false;
      for (const auto& [mode, byMode] : profile) {
        SCOPED_TRACE(mode);
        ++modeProfiles;
        styleOfSubModel.insert(byMode.PromptStyle);
        // Builds each combination of ratio and resolution. Ratios 16:9 and 9:16 with the single
        // resolution 720p give "16:9|720p" and "9:16|720p".
        std::set<std::string> expectedKeys;
        for (const auto& ratio : ratios) {
          for (const auto& resolution : resolutions) expectedKeys.insert(ratio + "|" + resolution);
        }
        std::set<std::string> keys;
        for (const auto& [key, selection] : byMode.Selections) {
          keys.insert(key);
          ++selections;
          auto bar = key.find('|');
          ASSERT_NE(bar, std::string::npos);
          // The key is split at the bar and both halves must come back in the extra fields, so a
          // selection filed under the wrong key is caught.
          EXPECT_EQ(selection.Extra.at("aspect_ratio"), key.substr(0, bar));
          EXPECT_EQ(selection.Extra.at("resolution"), key.substr(bar + 1));
          // The member is either absent or false; true would fail.
          if (selection.Extra.contains("watermark")) {
            EXPECT_EQ(selection.Extra.at("watermark"), false);
            anyWatermark = true;
          }
          // An empty size is allowed. Otherwise both sides must be positive numbers without
          // leading zeros.
          if (!selection.Size.empty()) {
            EXPECT_TRUE(RE2::FullMatch(selection.Size, "[1-9][0-9]*x[1-9][0-9]*")) << key;
          }
        }
        // Equality works both ways: no offered combination lacks a selection, and no selection
        // exists for a combination that is not offered.
        EXPECT_EQ(keys, expectedKeys);
      }
      // This must stop the test on failure, because the next line reads the set's first element.
      ASSERT_EQ(styleOfSubModel.size(), 1u) << "one prompt style per sub-model";
      ++styles[*styleOfSubModel.begin()];
      if (anyWatermark) withoutWatermark.insert(variant);
    }
  }
  EXPECT_EQ(subModels, 76u);
  EXPECT_EQ(modeProfiles, 226u);
  EXPECT_EQ(selections, 900u);
  // 29 + 15 + 32 = 76, so each sub-model is counted under exactly one style.
  EXPECT_EQ(styles, (std::map<std::string, int>{{"plain", 29}, {"promo", 15}, {"seedance", 32}}));

  // The four sub-models of the first family and the eight whose own names start with the prefix
  // make the 12 expected below. The prefix is tested on sub-model names, not family names, so a
  // family that carries it does not qualify by that alone.
  std::set<std::string> expectedWithoutWatermark;
  for (const auto& name : videoFamilyRows().front().variants) expectedWithoutWatermark.insert(name);
  for (const auto& [name, profile] : catalog.Profiles) {
    if (name.starts_with("【官方稳定版】")) expectedWithoutWatermark.insert(name);
  }
  EXPECT_EQ(expectedWithoutWatermark.size(), 12u);
  EXPECT_EQ(withoutWatermark, expectedWithoutWatermark);
}

std::vector<int> numbers(const json& list) { return list.get<std::vector<int>>(); }

// Reduces a profile to key and size, so one map comparison checks which selections exist and what
// size each one has.
std::map<std::string, std::string> sizesOf(const canvasRequestProfile& profile) {
  std::map<std::string, std::string> sizes;
  for (const auto& [key, selection] : profile.Selections) sizes[key] = selection.Size;
  return sizes;
}

TEST(CanvasCatalogTest, TellingEntries) {
  const CanvasCatalog& catalog = loadedCatalog();
  const std::string first = "首帧生成视频";
  const std::string multi = "多参考图生成视频";

  const json& grok = catalog.Videos.at("grok-imagine-video-1.5-preview");
  EXPECT_EQ(catalogStrings(grok.at("aspect_ratios")), (Strings{"16:9", "9:16", "3:2"}));
  EXPECT_EQ(catalogStrings(grok.at("resolutions")), Strings{"720p"});
  EXPECT_EQ(numbers(grok.at("durations")), (std::vector<int>{6, 10, 15}));
  // The JSON library turns a list of pairs that start with a string into an object, so this builds
  // two members and not nested lists.
  EXPECT_EQ(grok.at("durations_by_mode"), (json{{first, {6, 10, 15}}, {multi, {6, 10, 15}}}));
  EXPECT_EQ(catalogStrings(grok.at("modes")), (Strings{first, multi}));

  const json& perSecond = grok.at("variant_configs").at("grok-video-1.5（按秒）");
  std::vector<int> sixToFifteen{6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  EXPECT_EQ(catalogStrings(perSecond.at("aspect_ratios")), (Strings{"16:9", "9:16", "3:2"}));
  EXPECT_EQ(catalogStrings(perSecond.at("resolutions")), Strings{"720p"});
  EXPECT_EQ(catalogStrings(perSecond.at("modes")), (Strings{first, multi}));
  // The family offers 6, 10 and 15 seconds, while this sub-model takes each whole second between 6
  // and 15; its own list is the one that counts for it.
  EXPECT_EQ(numbers(perSecond.at("durations")), sixToFifteen);
  EXPECT_EQ(numbers(perSecond.at("durations_by_mode").at(first)), sixToFifteen);
  EXPECT_EQ(numbers(perSecond.at("durations_by_mode").at(multi)), sixToFifteen);
  EXPECT_EQ(perSecond.at("input_limits"), (json{{"image", 7}, {"audio", 0}, {"video", 0}}));
  EXPECT_FALSE(perSecond.contains("media_by_mode"));
  for (const auto& mode : {first, multi}) {
    const auto& profile = catalog.Profiles.at("grok-video-1.5（按秒）").at(mode);
    EXPECT_EQ(profile.PromptStyle, "plain");
    // The sizes follow from a short side of 720: 720 * 16 / 9 = 1280 and 720 * 3 / 2 = 1080.
    EXPECT_EQ(sizesOf(profile),
              (std::map<std::string, std::string>{
                  {"16:9|720p", "1280x720"}, {"9:16|720p", "720x1280"}, {"3:2|720p", "1080x720"}}));
  }

  const json& edit =
      catalog.Videos.at("omni").at("variant_configs").at("omni-fast-视频编辑（带水印）");
  EXPECT_EQ(catalogStrings(edit.at("modes")), Strings{"视频编辑"});
  EXPECT_EQ(catalogStrings(edit.at("aspect_ratios")), (Strings{"16:9", "9:16"}));
  EXPECT_EQ(catalogStrings(edit.at("resolutions")), Strings{"720p"});
  EXPECT_EQ(numbers(edit.at("durations")), std::vector<int>{10});
  // Editing takes up to two videos and no pictures, and the mode table below admits video to
  // match.
  EXPECT_EQ(edit.at("input_limits"), (json{{"image", 0}, {"audio", 0}, {"video", 2}}));
  EXPECT_EQ(edit.at("media_by_mode"), (json{{"视频编辑", {{"video", true}}}}));
  const auto& editProfiles = catalog.Profiles.at("omni-fast-视频编辑（带水印）");
  ASSERT_EQ(editProfiles.size(), 1u);
  EXPECT_EQ(editProfiles.at("视频编辑").PromptStyle, "plain");
  // The ratios are offered, yet no pixel size is given; only the extra fields carry the choice.
  EXPECT_EQ(sizesOf(editProfiles.at("视频编辑")),
            (std::map<std::string, std::string>{{"16:9|720p", ""}, {"9:16|720p", ""}}));

  const json& horse = catalog.Videos.at("happyhorse-video");
  // The family's own mode list may be empty, because the modes are listed per sub-model; it must
  // still be a list.
  EXPECT_TRUE(horse.at("modes").is_array() && horse.at("modes").empty());
  const json& i2v = horse.at("variant_configs").at("happyhorse-1.1-i2v-720p");
  // A ratio need not be numeric. This text serves as the first half of the selection key below,
  // where no pixel size can be derived and the size stays empty.
  EXPECT_EQ(catalogStrings(i2v.at("aspect_ratios")), Strings{"跟随首帧"});
  EXPECT_EQ(catalogStrings(i2v.at("modes")), Strings{first});
  EXPECT_EQ(i2v.at("input_limits"), (json{{"image", 9}, {"audio", 3}, {"video", 3}}));
  const auto& i2vSelections = catalog.Profiles.at("happyhorse-1.1-i2v-720p").at(first).Selections;
  ASSERT_EQ(i2vSelections.size(), 1u);
  EXPECT_EQ(i2vSelections.at("跟随首帧|720p").Extra,
            (json{{"aspect_ratio", "跟随首帧"}, {"resolution", "720p"}, {"watermark", false}}));
  EXPECT_EQ(i2vSelections.at("跟随首帧|720p").Size, "");

  const json& stable = catalog.Videos.at("【sd-933稳定】sd-2.0稳定-933")
                           .at("variant_configs")
                           .at("sd-720满血-933（稳定）");
  EXPECT_EQ(catalogStrings(stable.at("modes")).size(), 4u);
  Strings ratios = catalogStrings(stable.at("aspect_ratios"));
  ASSERT_EQ(ratios.size(), 6u);
  // First and last entry stand in for the whole list and show that its order, from wide to tall,
  // is kept.
  EXPECT_EQ(ratios.front(), "21:9");
  EXPECT_EQ(ratios.back(), "9:16");
  EXPECT_EQ(catalogStrings(stable.at("resolutions")), Strings{"720p"});
  EXPECT_EQ(numbers(stable.at("durations")),
            (std::vector<int>{4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(stable.at("input_limits"), (json{{"image", 9}, {"audio", 3}, {"video", 3}}));
  json both = {{"audio", true}, {"video", true}};
  // Just two of the four modes appear in this table; the others have no entry.
  EXPECT_EQ(stable.at("media_by_mode"), (json{{multi, both}, {"全能参考", both}}));
  for (const auto& [mode, profile] : catalog.Profiles.at("sd-720满血-933（稳定）")) {
    EXPECT_EQ(profile.PromptStyle, "seedance");
    for (const auto& [key, selection] : profile.Selections) EXPECT_FALSE(selection.Size.empty());
    // 720 * 21 / 9 = 1680, so the short side stays at 720 for this ratio too.
    EXPECT_EQ(profile.Selections.at("21:9|720p").Size, "1680x720");
    EXPECT_EQ(profile.Selections.at("1:1|720p").Size, "720x720");
  }
}

TEST(CanvasCatalogTest, NormalizationConvertsOnlyListsOfNames) {
  // One sample for each shape that could be mishandled: plain names, an empty list, mixed types,
  // numbers, lists nested below modes and sub-models, and members that are not lists.
  json config = R"({
    "variants": ["a", "b"],
    "empty": [],
    "mixed": ["16:9", 5],
    "durations": [5, 10],
    "durations_by_mode": {"首帧生成视频": [6, 10]},
    "variant_configs": {"a": {"modes": ["首帧生成视频"], "durations": ["5"],
                              "input_limits": {"image": 2}}},
    "display_name": "x"
  })"_json;
  // Works in place and reaches nested objects, so the assertions read the same document
  // afterwards.
  normalizeCatalogArrays(config);
  EXPECT_EQ(catalogStrings(config["variants"]), (Strings{"a", "b"}));
  EXPECT_TRUE(config["empty"].is_array() && config["empty"].empty());
  EXPECT_EQ(config["mixed"], json::parse(R"(["16:9", 5])"));
  EXPECT_EQ(config["durations"], json::parse("[5, 10]"));
  EXPECT_EQ(config["durations_by_mode"], json::parse(R"({"首帧生成视频": [6, 10]})"));
  // Durations given as text stay text; "5" is not turned into a number.
  EXPECT_EQ(config["variant_configs"]["a"]["durations"], json::parse(R"(["5"])"));
  EXPECT_EQ(catalogStrings(config["variant_configs"]["a"]["modes"]), Strings{"首帧生成视频"});
  EXPECT_EQ(config["variant_configs"]["a"]["input_limits"], json::parse(R"({"image": 2})"));
  EXPECT_EQ(config["display_name"], "x");
}

TEST(CanvasCatalogTest, StringListsAndMembership) {
  struct Case {
    const char* list;
    const char* target;
    Strings strings;
    bool contains;
  };
  // Matching is exact: a different separator, a trailing space or a capital P is enough to miss. A
  // list with one non-string element gives nothing at all, so even its "16:9" is not found, and a
  // value that is not a list acts like an empty one.
  const Case cases[] = {
      {R"(["16:9", "9:16"])", "16:9", {"16:9", "9:16"}, true},
      {R"(["16x9"])", "16:9", {"16x9"}, false},
      {R"(["16:9"])", "16:9 ", {"16:9"}, false},
      {R"(["720P"])", "720p", {"720P"}, false},
      {R"(["16:9", 5])", "16:9", {}, false},
      {R"([])", "", {}, false},
      {R"("16:9")", "16:9", {}, false},
      {R"(null)", "", {}, false},
      {R"({"16:9": true})", "16:9", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    json value = json::parse(c.list);
    EXPECT_EQ(catalogStrings(value), c.strings);
    EXPECT_EQ(catalogContains(value, c.target), c.contains);
  }
}

TEST(CanvasCatalogTest, WholeNumbersTruncateTowardZero) {
  EXPECT_EQ(catalogWholeNumber(json(10)), 10);
  EXPECT_EQ(catalogWholeNumber(json(10.9)), 10);
  // Flooring would give -3 here; truncation gives -2.
  EXPECT_EQ(catalogWholeNumber(json(-2.5)), -2);
  // The value is far beyond the range of any integer type, where a plain conversion would be
  // undefined, so nothing is returned.
  EXPECT_EQ(catalogWholeNumber(json(1e300)), std::nullopt);
  // Text is not parsed, even when it holds digits, and null gives nothing either.
  EXPECT_EQ(catalogWholeNumber(json("10")), std::nullopt);
  EXPECT_EQ(catalogWholeNumber(json()), std::nullopt);
}

// Builds the smallest document the tests need. The extra text goes in before the last closing
// brace, so it has to begin with a comma. When it repeats a member such as "video_order", the
// parser keeps the later value, which lets a test replace one part of the document.
std::string minimalDocument(const std::string& extra = "") {
  return R"({"images": {
      "tarvik-volcano-stable": {"variants": ["t1", "t2"]},
      "banana-standard": {"variants": ["b1"]}},
    "videos": {"v": {"variants": ["s"], "durations": [5]}},
    "video_order": ["v", "gone"],
    "profiles": {"s": {"首帧生成视频": {"prompt_style": "plain",
      "selections": {"16:9|720p": {"extra": {"resolution": "720p"}, "size": "1280x720"},
                     "9:16|720p": {}}}}})" +
         extra + "}";
}

TEST(CanvasCatalogTest, LoadsAMinimalDocument) {
  // A wrong type in "image_order" does not stop the load, while the next test shows that one in
  // "video_order" does.
  auto loaded = LoadCanvasCatalog(minimalDocument(R"(, "image_order": 42)"));
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  EXPECT_EQ(loaded->tarvikImageVariants, (Strings{"t1", "t2"}));
  EXPECT_EQ(loaded->bananaStandardImageVariants, Strings{"b1"});
  // The order is taken as written, including "gone", for which there is no video family.
  EXPECT_EQ(loaded->catalog.VideoOrder, (Strings{"v", "gone"}));
  EXPECT_EQ(loaded->catalog.Videos.at("v")["durations"], json::parse("[5]"));
  const auto& selections = loaded->catalog.Profiles.at("s").at("首帧生成视频").Selections;
  EXPECT_EQ(selections.at("16:9|720p").Size, "1280x720");
  EXPECT_EQ(selections.at("16:9|720p").Extra, json::parse(R"({"resolution": "720p"})"));
  // An empty selection gets usable defaults: an empty size, and extra fields that are an empty
  // object and not null.
  EXPECT_EQ(selections.at("9:16|720p").Size, "");
  EXPECT_TRUE(selections.at("9:16|720p").Extra.is_object());
}

TEST(CanvasCatalogTest, BrokenDocumentsFailToLoad) {
  std::string broken = R"({"images": {)";
  // The parser's own words are captured at run time, so the exact comparison below does not depend
  // on the library's wording.
  std::string parserText;
  try {
    json ignored = json::parse(broken);
  } catch (const json::parse_error& e) {
    parserText = e.what();
  }
  // Guards the comparison: if the sample parsed after all, there would be no text to compare with.
  ASSERT_FALSE(parserText.empty());
  auto loaded = LoadCanvasCatalog(broken);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.message(), "load Canvas catalog: " + parserText);

  const std::string withoutTarvik = R"({"images": {"banana-standard": {"variants": ["b1"]}}})";
  const std::string mixedBanana =
      R"({"images": {"tarvik-volcano-stable": {"variants": ["t"]},
                     "banana-standard": {"variants": ["b1", 2]}}})";
  const std::string bananaWithoutVariants =
      R"({"images": {"tarvik-volcano-stable": {"variants": ["t"]}, "banana-standard": {}}})";
  struct Case {
    std::string document;
    std::string mentions;
  };
  // Each document breaks one rule, and the message must name the culprit. A list is valid JSON but
  // no object; a number among the variant names spoils that list; the last three replace a part of
  // the valid document with a wrong type.
  const Case cases[] = {
      {"[]", "not a JSON object"},
      {withoutTarvik, "tarvik-volcano-stable"},
      {mixedBanana, "banana-standard"},
      {bananaWithoutVariants, "banana-standard"},
      {minimalDocument(R"(, "video_order": 5)"), "video_order"},
      {minimalDocument(R"(, "videos": {"v": ["not", "an", "object"]})"), "\"v\""},
      {minimalDocument(R"(, "profiles": {"s": {"m": {"selections": {"k": {"size": 1}}}}})"),
       "size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    auto result = LoadCanvasCatalog(c.document);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.message().starts_with("load Canvas catalog: ")) << result.message();
    EXPECT_NE(result.message().find(c.mentions), std::string::npos) << result.message();
  }
}

TEST(CanvasCatalogTest, ProcessTablesAndLookups) {
  // Fills the process-wide tables, which the accessors below then read, so it has to come first.
  InitCanvasCatalog();
  EXPECT_EQ(canvasCatalog().Videos.size(), 17u);
  // Comparing addresses shows that the accessors return the tables themselves and not copies.
  EXPECT_EQ(&ImageModelConfig(), &canvasCatalog().Images);
  EXPECT_EQ(&VideoModelConfig(), &canvasCatalog().Videos);
  EXPECT_EQ(VideoPluginUIModelIDs().size(), 17u);
  // Rows 6 and 7 are the two image families whose variants have accessors of their own; inserting
  // a row before them shifts these indexes.
  EXPECT_EQ(tarvikImageVariants(), imageFamilyRows()[6].variants);
  EXPECT_EQ(bananaStandardImageVariants(), imageFamilyRows()[7].variants);

  ASSERT_NE(FindImageModelConfig("image2"), nullptr);
  // Lookups are case-sensitive and need the whole key; the beginning of a family name, as in the
  // video case below, finds nothing.
  EXPECT_EQ(FindImageModelConfig("Image2"), nullptr);
  ASSERT_NE(FindVideoModelConfig("omni"), nullptr);
  EXPECT_EQ(FindVideoModelConfig("【超分区1080p】sd2.0+sd2.5"), nullptr);

  const CatalogFamilies& served = VideoPluginUIModels();
  EXPECT_EQ(served.size(), 17u);
  for (const auto& key : VideoPluginUIModelIDs())
    EXPECT_EQ(served.at(key), VideoModelConfig().at(key));

  // The same request is changed step by step, so each check inherits the fields set before it.
  VideoGenRequest req;
  req.BaseModel = "omni";
  req.Variant = "omni-fast-视频编辑（带水印）";
  const json* config = videoVariantConfig(req);
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(catalogStrings(config->at("modes")), Strings{"视频编辑"});
  // The name exists in the catalog but under another family, so the pair of family and sub-model
  // has to match.
  req.Variant = "官方h3-720p";  // a sub-model of another family
  EXPECT_EQ(videoVariantConfig(req), nullptr);
  req.Variant = "";
  EXPECT_EQ(videoVariantConfig(req), nullptr);
  // A known sub-model does not help when its family is unknown.
  req.BaseModel = "unknown";
  req.Variant = "omni-fast-视频编辑（带水印）";
  EXPECT_EQ(videoVariantConfig(req), nullptr);
}

TEST(CanvasCatalogTest, MarkerPatternAndTaskStates) {
  // A marker is an "@", the word, optional whitespace and digits, found anywhere in the text. The
  // English words match in either letter case.
  for (const char* text : {"@图1", "看 @图 2 的人", "@image3", "@IMG 12", "@Image\t4"}) {
    EXPECT_TRUE(RE2::PartialMatch(text, videoImageMarker())) << text;
  }
  // Refused in turn: a Chinese numeral in place of a digit, a letter between word and number, no
  // "@", and no number.
  for (const char* text : {"@图一", "@images1", "图1", "@img"}) {
    EXPECT_FALSE(RE2::PartialMatch(text, videoImageMarker())) << text;
  }
  // Whole sets are compared, so adding a state to the code also fails here. Both spellings of
  // "cancelled" count as failures, and no name is in both sets.
  EXPECT_EQ(videoSuccessStates(), (std::set<std::string>{"SUCCESS", "SUCCEEDED", "COMPLETED",
                                                         "COMPLETE", "DONE", "FINISHED", "OK"}));
  EXPECT_EQ(videoFailureStates(), (std::set<std::string>{"FAILURE", "FAILED", "ERROR", "CANCELLED",
                                                         "CANCELED", "TIMEOUT", "EXPIRED"}));
}

}  // namespace
}  // namespace services
