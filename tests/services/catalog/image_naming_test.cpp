/*
 * Pins down how a model name, aspect, resolution and variant become a full model identifier, and
 * how a size is read back out of one. Most tests walk a table of literal inputs and exact outputs,
 * with a SCOPED_TRACE naming the failing row. Identifiers of the shape the first table expects are
 * later fed to the functions that extract a tier and an aspect, and those hints then override or
 * fill the fields of an ImageGenRequest. Strings are compared exactly, so case, blanks and the
 * choice between ':' and 'x' are part of what is tested.
 */
#include "backend/services/catalog/image_naming.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/services/catalog/canvas_catalog.h"

namespace services {
namespace {

TEST(ImageNamingTest, BuildImageModelID) {
  struct Case {
    const char* base;
    const char* aspect;
    // Passed on raw: how blanks, case and "-" are treated depends on the base, which is why the
    // rows mix them.
    const char* resolution;
    // Counts only for some bases and only when spelled exactly: "edit" adds a suffix to
    // grok-imagine-1.0, while "Edit" is ignored.
    const char* variant;
    const char* want;
  };
  // Rows of one base stand together and show its rule. The benefit bases trim and lower-case the
  // resolution, so " 4K " gives 4k, and "8k", "-" or nothing gives 1k. An unlisted variant falls
  // back to the base's default, as FLARE in capitals gives sunburst. For gpt-image-1 only an empty
  // resolution becomes 1k; "-" is kept and leaves three hyphens in a row, while
  // firefly-nano-banana turns it into 1k. The base itself is neither trimmed nor case-folded:
  // "Image2" and " image2" come back unchanged.
  const Case cases[] = {
      {"image2", "16:9", "2k", "", "gpt-image-2"},
      {"image2-adobe", "", "", "", "Adobe-gpt-image-2"},
      {"image2-5-standard", "1:1", "4k", "x", "gpt-image-2.5"},
      {"image2-benefit", "", " 4K ", "", "gpt-image-2特价4k"},
      {"image2-benefit", "", "2k", "", "gpt-image-2特价2k"},
      {"image2-benefit", "", "8k", "", "gpt-image-2特价1k"},
      {"image2-benefit", "", "", "", "gpt-image-2特价1k"},
      {"image2-5-benefit", "", "\t2K", "", "gpt-image-2.5特价2k"},
      {"image2-5-benefit", "", "-", "", "gpt-image-2.5特价1k"},
      {"gpt-image-2-4k", "", "", "", "gpt-image-2-4k"},
      {"image2-4k-native", "16:9", "1k", "", "gpt-image-2-4k"},
      {"image2-native-4k", "", "", "", "gpt-image-2-4k"},
      {"gpt-image-2-原生4k", "", "", "", "gpt-image-2-4k"},
      {"image2-5-native-4k", "", "", "gpt-image-2.5-flare-原生4k", "gpt-image-2.5-flare-原生4k"},
      {"image2-5-native-4k", "", "", "gpt-image-2.5-FLARE-原生4k", "gpt-image-2.5-sunburst-原生4k"},
      {"image2-5-native-4k", "", "", "", "gpt-image-2.5-sunburst-原生4k"},
      {"banana-standard", "", "", "香蕉pro（标准接口）", "香蕉pro（标准接口）"},
      {"banana-standard", "", "", "香蕉3", "香蕉2（标准接口）"},
      {"banana-standard", "", "", "", "香蕉2（标准接口）"},
      {"tarvik-volcano-stable", "", "", "Tarvik图片5.0pro", "Tarvik图片5.0pro"},
      {"tarvik-volcano-stable", "", "", "香蕉pro（标准接口）", "Tarvik图片4.0"},
      {"grok-imagine-1.0", "", "", "edit", "grok-imagine-1.0-edit"},
      {"grok-imagine-1.0", "", "", "Edit", "grok-imagine-1.0"},
      {"gpt-image-1", "16:9", "", "", "firefly-gpt-image-1k-16:9"},
      {"gpt-image-1", "16:9", "-", "", "firefly-gpt-image---16:9"},
      {"gpt-image-1", "", "2k", "", "firefly-gpt-image-2k-"},
      {"gpt-image-1-direct", "3x2", "4k", "", "gpt-image-4k-3x2"},
      {"firefly-nano-banana", "16:9", "-", "", "firefly-nano-banana-1k-16:9"},
      {"firefly-nano-banana", "9:16", "2k", "", "firefly-nano-banana-2k-9:16"},
      {"firefly-nano-banana2", "1:1", "", "", "firefly-nano-banana2-1k-1:1"},
      {"firefly-nano-banana2", "1:1", "-", "", "firefly-nano-banana2---1:1"},
      {"firefly-nano-banana-pro", "4:3", "4k", "", "firefly-nano-banana-pro-4k-4:3"},
      {"Image2", "16:9", "2k", "", "Image2"},
      {" image2", "", "", "", " image2"},
      {"GPT本地版-2k", "16:9", "2k", "", "GPT本地版-2k"},
      {"gpt-image-2应急通道", "", "", "", "gpt-image-2应急通道"},
  };
  for (const auto& c : cases) {
    // The first operand must be a std::string, since two const char pointers cannot be added. The
    // aspect is not in the trace, so rows differing only there would share one.
    SCOPED_TRACE(std::string(c.base) + " / " + c.resolution + " / " + c.variant);
    EXPECT_EQ(BuildImageModelID(c.base, c.aspect, c.resolution, c.variant), c.want);
  }
}

TEST(ImageNamingTest, RequestSizeFromTheTable) {
  struct Case {
    const char* aspect;
    const char* resolution;
    const char* want;
  };
  // Either separator finds the entry, and "-" or an empty resolution reads as 1k, so 16:9 gives
  // 1536x864 for both. At 4k, 21:9 is 3840 wide, and 3840 * 9 / 21 = 1645.7 is held as 1646. A
  // miss is an empty string, not an error. The lookup cleans nothing: "2K", " 2k" and "16X9" all
  // miss, so callers must trim and lower-case first.
  const Case cases[] = {
      {"16x9", "2k", "3072x1728"},
      {"16:9", "-", "1536x864"},
      {"16:9", "", "1536x864"},
      {"21:9", "4k", "3840x1646"},
      {"8:1", "1k", "1024x128"},
      {"1x8", "4k", "480x3840"},
      {"4:3", "1k", "1365x1024"},
      {"4:1", "1k", ""},
      {"16:9", "2K", ""},
      {"16:9", " 2k", ""},
      {" 16:9", "2k", ""},
      {"16X9", "2k", ""},
      {"", "1k", ""},
      {"1024x1024", "1k", ""},
      {"16:9", "8k", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.aspect) + " / " + c.resolution);
    EXPECT_EQ(imageRequestSize(c.aspect, c.resolution), c.want);
  }
}

TEST(ImageNamingTest, SizeHintsFromModelIDs) {
  struct Case {
    const char* id;
    const char* resolution;
    const char* aspect;
  };
  // Matching ignores case and outer blanks, and the aspect comes back with 'x' in place of ':'.
  // The size may be followed by more text, as in "model-2k-16:9-fast". A pixel size fills only the
  // aspect and leaves the tier empty. "x2k-16:9" yields nothing at all, because its tier is not
  // set off by a separator and the ratio alone is not enough.
  const Case cases[] = {
      {"firefly-gpt-image-4k-9:16", "4k", "9x16"},
      {"firefly-nano-banana-2k-16:9", "2k", "16x9"},
      {" FIREFLY-NANO-BANANA-2K-16:9 ", "2k", "16x9"},
      {"gpt-image_1k_3x2", "1k", "3x2"},
      {"model-2k-16:9-fast", "2k", "16x9"},
      {"foo_2048x2048", "", "2048x2048"},
      {"foo-1024x1024-bar", "", "1024x1024"},
      {"foo-12x12", "", ""},
      {"gpt-image-2", "", ""},
      {"x2k-16:9", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ImageSizeHint hint = imageSizeFromModelID(c.id);
    EXPECT_EQ(hint.resolution, c.resolution);
    EXPECT_EQ(hint.aspect, c.aspect);
  }
}

TEST(ImageNamingTest, EffectiveSizePrefersTheIdentifier) {
  ImageGenRequest req;
  req.AspectRatio = "9:16";
  req.Resolution = "1k";
  // The identifier's 2k and 3:2 beat the request's 1k and 9:16 together; a mix of the two sources
  // would give another size.
  EXPECT_EQ(effectiveImageSize(req, "firefly-nano-banana-2k-3:2"), "3072x2048");
  // An identifier naming no table entry falls back to the request's fields.
  EXPECT_EQ(effectiveImageSize(req, "firefly-nano-banana-2k-7:3"), "864x1536");
  EXPECT_EQ(effectiveImageSize(req, "gpt-image-2"), "864x1536");
  // A hint is found here, but it is a pixel size without a tier, and it is not used as the answer
  // itself: the request's 9:16 at 1k still decides.
  EXPECT_EQ(effectiveImageSize(req, "foo_2048x2048"), "864x1536");
  // With no hint and no aspect on the request, neither source names a table entry, so the result
  // is empty rather than a default square.
  req.AspectRatio = "";
  EXPECT_EQ(effectiveImageSize(req, "gpt-image-2"), "");
}

TEST(ImageNamingTest, PayloadAspectAndResolution) {
  struct Case {
    const char* aspect;
    const char* resolution;
    const char* id;
    const char* wantAspect;
    const char* wantResolution;
  };
  // Unlike the size table, this path cleans its input: blanks go, case is lowered, ':' becomes
  // 'x', and "-" or nothing turns into 1x1 and 1k. The identifier overrides field by field:
  // foo_2048x2048 replaces the aspect, while the request's 2k stays because the hint has no tier.
  const Case cases[] = {
      {"16:9", "2K", "gpt-image-2", "16x9", "2k"},
      {"", "", "gpt-image-2", "1x1", "1k"},
      {"-", " - ", "gpt-image-2", "1x1", "1k"},
      {" 3:2 ", " 4K", "gpt-image-2", "3x2", "4k"},
      {"1:1", "1k", "firefly-gpt-image-4k-9:16", "9x16", "4k"},
      {"1:1", "2k", "foo_2048x2048", "2048x2048", "2k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.aspect) + " / " + c.resolution + " / " + c.id);
    ImageGenRequest req;
    req.AspectRatio = c.aspect;
    req.Resolution = c.resolution;
    ImageAspectResolution got = imagePayloadAspectResolution(req, c.id);
    EXPECT_EQ(got.aspect, c.wantAspect);
    EXPECT_EQ(got.resolution, c.wantResolution);
  }
}

TEST(ImageNamingTest, NormalizeFillsOnlyBlankFields) {
  struct Case {
    const char* base;
    const char* aspect;
    const char* resolution;
    const char* wantAspect;
    const char* wantResolution;
  };
  // A field that is already set keeps its own spelling, so "16:9" stays with ':', whereas an
  // aspect filled from the identifier arrives in the 'x' form. The base "firefly-nano-banana"
  // holds no tier by itself; the 1k comes from the full identifier, firefly-nano-banana-1k-16:9.
  const Case cases[] = {
      // Both set: nothing changes, even when the identifier says otherwise.
      {"firefly-nano-banana", "16:9", "2k", "16:9", "2k"},
      // The identifier spells the default tier for a blank resolution.
      {"firefly-nano-banana", "16:9", "", "16:9", "1k"},
      // A resolution of blanks is blank here but names no tier in the
      // identifier, so there is nothing to fill it with.
      {"firefly-nano-banana", "16:9", " ", "16:9", " "},
      {"gpt-image-1", "3:2", "", "3:2", "1k"},
      // No aspect in the identifier: a blank aspect stays blank.
      {"gpt-image-1", "", "2k", "", "2k"},
      {"image2", "", "", "", ""},
      {"foo_2048x2048", "", "4k", "2048x2048", "4k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " / " + c.aspect + " / " + c.resolution);
    ImageGenRequest req;
    req.BaseModel = c.base;
    req.AspectRatio = c.aspect;
    req.Resolution = c.resolution;
    // Works in place on the request, so both fields are read back afterwards, including those
    // expected to be untouched.
    normalizeImageParamsFromModel(&req);
    EXPECT_EQ(req.AspectRatio, c.wantAspect);
    EXPECT_EQ(req.Resolution, c.wantResolution);
  }
  // A null request must be tolerated; returning without a crash is the whole check.
  normalizeImageParamsFromModel(nullptr);
}

TEST(ImageNamingTest, LocalGPTModels) {
  // Leading blanks are skipped, but the name must then start with this exact text: lower-case
  // letters or anything in front of it make the answer false.
  EXPECT_TRUE(isLocalGPTImageModel("GPT本地版"));
  EXPECT_TRUE(isLocalGPTImageModel("  GPT本地版-4k"));
  EXPECT_FALSE(isLocalGPTImageModel("gpt本地版"));
  EXPECT_FALSE(isLocalGPTImageModel("x-GPT本地版"));

  // With two tiers in the name, these rows expect the one that is both last and lowest, in lower
  // case. A name without a tier gives an empty string, not 1k.
  EXPECT_EQ(localGPTModelResolution("GPT本地版-4K-2K"), "2k");
  EXPECT_EQ(localGPTModelResolution("GPT本地版-4k-1k"), "1k");
  EXPECT_EQ(localGPTModelResolution("GPT本地版 4K"), "4k");
  EXPECT_EQ(localGPTModelResolution("GPT本地版"), "");

  // The prompt keeps its own blanks while the aspect and resolution are trimmed. Missing or "-"
  // values become 1:1 and 1k, and the aspect keeps its ':' here, unlike in the payload.
  EXPECT_EQ(localGPTPromptWithResolution(" 一只猫 ", " 16:9 ", " 2k "),
            " 一只猫 \n\nOutput requirements: target aspect ratio 16:9, resolution tier 2k. "
            "Follow the selected resolution tier and do not silently downgrade to 1K.");
  EXPECT_EQ(localGPTPromptWithResolution("cat", "-", ""),
            "cat\n\nOutput requirements: target aspect ratio 1:1, resolution tier 1k. "
            "Follow the selected resolution tier and do not silently downgrade to 1K.");
}

TEST(ImageNamingTest, APITypeAndFireflyModels) {
  EXPECT_EQ(imageAPIType("image2", FindImageModelConfig("image2")), "openai_images");
  nlohmann::json custom = {{"api_type", "chat"}};
  EXPECT_EQ(imageAPIType("firefly-x", &custom), "chat");
  // An api_type that is not a string is passed over and the name decides, so image2 becomes grok
  // here although its catalogue entry says openai_images.
  nlohmann::json numeric = {{"api_type", 3}};
  EXPECT_EQ(imageAPIType("image2", &numeric), "grok");
  // Without a configuration the name is searched regardless of case and outer blanks: these two
  // firefly and nano-banana names give openai, and the two after them fall to grok.
  EXPECT_EQ(imageAPIType(" Firefly-gpt-image-1k-1:1", nullptr), "openai");
  EXPECT_EQ(imageAPIType("my-NANO-BANANA", nullptr), "openai");
  EXPECT_EQ(imageAPIType("image2-native-4k", nullptr), "grok");
  EXPECT_EQ(imageAPIType("gpt-image-2应急通道", nullptr), "grok");

  // The whole prefix has to match after trimming and case folding; neither "firefly-" nor
  // "gpt-image-" is enough alone.
  EXPECT_TRUE(isFireflyGPTImageModel(" FIREFLY-GPT-IMAGE-1k-16:9"));
  EXPECT_FALSE(isFireflyGPTImageModel("firefly-nano-banana-1k-16:9"));
  EXPECT_FALSE(isFireflyGPTImageModel("gpt-image-1k-16:9"));
}

}  // namespace
}  // namespace services
