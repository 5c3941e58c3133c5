#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "backend/platform/result.h"
#include "backend/services/catalog/video_request.h"
#include "backend/services/catalog/video_states.h"

namespace services {

// The catalog document built into the program (generated from
// canvas_catalog.json at build time).
std::string_view canvasCatalogJSON();

// Families stay generic JSON objects, keyed by family key; the pages receive
// them as they are.
using CatalogFamilies = std::map<std::string, nlohmann::json>;

// What one selection (aspect ratio and resolution) puts into the upstream
// video payload.
struct canvasRequestSelection {
  nlohmann::json Extra = nlohmann::json::object();
  std::string Size;  // "WxH", or empty when the payload carries no size
};

// The request shape of one sub-model in one generation mode.
struct canvasRequestProfile {
  std::string PromptStyle;  // "plain", "promo" or "seedance"
  // Keyed by aspect ratio and resolution joined with "|", e.g. "16:9|720p".
  std::map<std::string, canvasRequestSelection> Selections;
};

struct CanvasCatalog {
  CatalogFamilies Images;
  CatalogFamilies Videos;
  std::vector<std::string> VideoOrder;
  // Sub-model name, then generation mode.
  std::map<std::string, std::map<std::string, canvasRequestProfile>> Profiles;
};

// Everything read out of one catalog document.
struct CanvasCatalogTables {
  CanvasCatalog catalog;
  std::vector<std::string> tarvikImageVariants;
  std::vector<std::string> bananaStandardImageVariants;
};

// Parses and normalizes a catalog document. Fails with
// "load Canvas catalog: " and the cause when the text does not parse, a
// member has the wrong shape, or the "tarvik-volcano-stable" or
// "banana-standard" image family lacks a list of variants.
platform::Result<CanvasCatalogTables> LoadCanvasCatalog(std::string_view document);

// Builds the process-wide tables from the embedded document, the marker
// pattern and the state sets. Start-up calls it before anything else; a
// broken catalog logs the error and ends the process. Calling it again does
// nothing.
void InitCanvasCatalog();

// The process-wide tables, read-only. The first use builds them as
// InitCanvasCatalog does.
const CanvasCatalog& canvasCatalog();
const CatalogFamilies& ImageModelConfig();
const CatalogFamilies& VideoModelConfig();
const std::vector<std::string>& VideoPluginUIModelIDs();
const std::vector<std::string>& tarvikImageVariants();
const std::vector<std::string>& bananaStandardImageVariants();
// "@图1", "@image 2", "@IMG3" and the like: a reference marker in a prompt.
const RE2& videoImageMarker();

// The family under `key`, or nullptr when the catalog has none.
const nlohmann::json* FindImageModelConfig(std::string_view key);
const nlohmann::json* FindVideoModelConfig(std::string_view key);

// The member `key` of `object`, or a null value when `object` is not an
// object or lacks the member.
const nlohmann::json& catalogMember(const nlohmann::json& object, std::string_view key);

// Turns every list of names inside `config` into a list of strings, leaving
// number lists (anything under "durations", and lists holding a non-string)
// as they are. Reaches nested objects.
void normalizeCatalogArrays(nlohmann::json& config);

// `value` as a list of strings when it is a list holding only strings;
// otherwise an empty list.
std::vector<std::string> catalogStrings(const nlohmann::json& value);

// True when catalogStrings(value) holds exactly `target`.
bool catalogContains(const nlohmann::json& value, std::string_view target);

// A catalog number as whole units, truncated toward zero; nothing for a
// value that is not a number or does not fit.
std::optional<int64_t> catalogWholeNumber(const nlohmann::json& value);

// The variant config of the request's family and sub-model, or nullptr.
const nlohmann::json* videoVariantConfig(const VideoGenRequest& req);
// The same lookup in the given video families.
const nlohmann::json* videoVariantConfig(const CatalogFamilies& videos, const VideoGenRequest& req);

// The families named by VideoPluginUIModelIDs that the catalog holds.
const CatalogFamilies& VideoPluginUIModels();

}  // namespace services
