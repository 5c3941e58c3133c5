/*
 * Parses the Canvas catalog JSON into tables of image families, video families, video order and
 * request profiles, and answers lookups on them. LoadCanvasCatalog stops at the first malformed
 * section and returns an error that names it. For the running process, processTables loads the
 * built-in document once, and the accessors return references or pointers into that one static
 * result. A missing or null section reads as empty, while a wrong type is an error.
 * InitCanvasCatalog builds the lazy tables in advance, so that a bad catalog shows at start-up and
 * not during a request.
 */
#include "backend/services/catalog/canvas_catalog.h"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "backend/platform/log.h"

namespace services {

using nlohmann::json;

namespace {

constexpr std::string_view kTarvikFamily = "tarvik-volcano-stable";
constexpr std::string_view kBananaFamily = "banana-standard";

platform::Error loadError(std::string_view cause) {
  return platform::Error{fmt::format("load Canvas catalog: {}", cause)};
}

// A member that the document leaves out or sets to null reads as empty, the
// way a decoder fills a record's zero values.
bool isAbsent(const json& value) { return value.is_null(); }

platform::Result<CatalogFamilies> readFamilies(const json& document, std::string_view key) {
  const json& families = catalogMember(document, key);
  CatalogFamilies out;
  if (isAbsent(families)) return out;
  if (!families.is_object()) return loadError(fmt::format("\"{}\" is not an object", key));
  for (const auto& [name, family] : families.items()) {
    // Stricter than for the whole section: a single family set to null is refused, not read as
    // empty.
    if (!family.is_object()) {
      return loadError(fmt::format("family \"{}\" of \"{}\" is not an object", name, key));
    }
    // Stores a copy, so the tables do not depend on the parsed document, which is dropped after
    // loading.
    out.emplace(name, family);
  }
  return out;
}

// Checks only that the entries are strings. Whether a key names a video family is settled in
// VideoPluginUIModels, which skips unknown ones.
platform::Result<std::vector<std::string>> readVideoOrder(const json& document) {
  const json& order = catalogMember(document, "video_order");
  std::vector<std::string> out;
  if (isAbsent(order)) return out;
  if (!order.is_array()) return loadError("\"video_order\" is not a list");
  for (const json& key : order) {
    if (!key.is_string()) return loadError("\"video_order\" holds a value that is not a string");
    out.push_back(key.get<std::string>());
  }
  return out;
}

// The where text serves only the error messages. An absent value, or an absent member, leaves the
// defaults of the selection in place.
platform::Result<canvasRequestSelection> readSelection(const json& value, std::string_view where) {
  canvasRequestSelection selection;
  if (isAbsent(value)) return selection;
  if (!value.is_object()) return loadError(fmt::format("selection {} is not an object", where));
  const json& extra = catalogMember(value, "extra");
  if (!isAbsent(extra)) {
    if (!extra.is_object())
      return loadError(fmt::format("\"extra\" of {} is not an object", where));
    // Kept as raw JSON; only its being an object is checked.
    selection.Extra = extra;
  }
  const json& size = catalogMember(value, "size");
  if (!isAbsent(size)) {
    if (!size.is_string()) return loadError(fmt::format("\"size\" of {} is not a string", where));
    selection.Size = size.get<std::string>();
  }
  return selection;
}

platform::Result<canvasRequestProfile> readProfile(const json& value, std::string_view where) {
  canvasRequestProfile profile;
  if (isAbsent(value)) return profile;
  if (!value.is_object()) return loadError(fmt::format("profile {} is not an object", where));
  const json& style = catalogMember(value, "prompt_style");
  if (!isAbsent(style)) {
    if (!style.is_string()) {
      return loadError(fmt::format("\"prompt_style\" of {} is not a string", where));
    }
    profile.PromptStyle = style.get<std::string>();
  }
  const json& selections = catalogMember(value, "selections");
  // Returns the profile and not an error, so a profile may consist of a prompt style alone.
  if (isAbsent(selections)) return profile;
  if (!selections.is_object()) {
    return loadError(fmt::format("\"selections\" of {} is not an object", where));
  }
  for (const auto& [key, entry] : selections.items()) {
    // Extends the location for nested errors: variant a, mode b and selection c read as "a" / "b"
    // "c".
    auto selection = readSelection(entry, fmt::format("{} \"{}\"", where, key));
    if (!selection.ok()) return selection.error();
    profile.Selections.emplace(key, std::move(selection).value());
  }
  return profile;
}

platform::Result<std::map<std::string, std::map<std::string, canvasRequestProfile>>> readProfiles(
    const json& document) {
  const json& profiles = catalogMember(document, "profiles");
  std::map<std::string, std::map<std::string, canvasRequestProfile>> out;
  if (isAbsent(profiles)) return out;
  if (!profiles.is_object()) return loadError("\"profiles\" is not an object");
  for (const auto& [variant, modes] : profiles.items()) {
    // The entry is created before the null check, so a variant whose modes are null is still
    // present, with an empty map.
    auto& byMode = out[variant];
    if (isAbsent(modes)) continue;
    if (!modes.is_object()) {
      return loadError(fmt::format("profiles of \"{}\" are not an object", variant));
    }
    for (const auto& [mode, entry] : modes.items()) {
      auto profile = readProfile(entry, fmt::format("\"{}\" / \"{}\"", variant, mode));
      if (!profile.ok()) return profile.error();
      byMode.emplace(mode, std::move(profile).value());
    }
  }
  return out;
}

// The image families that the naming rules depend on must carry a list of
// variants; without one, image requests for them could not be named.
platform::Result<std::vector<std::string>> requiredImageVariants(const CatalogFamilies& images,
                                                                 std::string_view family) {
  auto found = images.find(std::string(family));
  if (found == images.end()) {
    return loadError(fmt::format("image family \"{}\" is missing", family));
  }
  const json& variants = catalogMember(found->second, "variants");
  // catalogStrings returns an empty list both for [] and for a list with a non-string, so the two
  // are told apart by the size of the source: [] is accepted, ["a", 1] is refused.
  if (!variants.is_array() || (!variants.empty() && catalogStrings(variants).empty())) {
    return loadError(
        fmt::format("\"variants\" of image family \"{}\" is not a list of strings", family));
  }
  return catalogStrings(variants);
}

const CanvasCatalogTables& processTables() {
  // C++ runs the initializer of a local static once, even when several threads arrive first
  // together; the others wait for it.
  static const CanvasCatalogTables tables = [] {
    auto loaded = LoadCanvasCatalog(canvasCatalogJSON());
    // The next line takes the value without another check, so it relies on FatalLine not
    // returning.
    if (!loaded.ok()) platform::FatalLine(loaded.message());
    return std::move(loaded).value();
  }();
  return tables;
}

}  // namespace

platform::Result<CanvasCatalogTables> LoadCanvasCatalog(std::string_view document) {
  json parsed;
  try {
    parsed = json::parse(document);
  } catch (const json::parse_error& e) {
    return loadError(e.what());
  }
  if (!parsed.is_object()) return loadError("the document is not a JSON object");

  CanvasCatalogTables tables;
  // The four sections are read in full before any of them is moved into the tables. The order of
  // the reads decides which error is reported when several sections are bad.
  auto images = readFamilies(parsed, "images");
  if (!images.ok()) return images.error();
  auto videos = readFamilies(parsed, "videos");
  if (!videos.ok()) return videos.error();
  auto order = readVideoOrder(parsed);
  if (!order.ok()) return order.error();
  auto profiles = readProfiles(parsed);
  if (!profiles.ok()) return profiles.error();

  tables.catalog.Images = std::move(images).value();
  tables.catalog.Videos = std::move(videos).value();
  tables.catalog.VideoOrder = std::move(order).value();
  tables.catalog.Profiles = std::move(profiles).value();
  for (auto& [key, family] : tables.catalog.Images) normalizeCatalogArrays(family);
  for (auto& [key, family] : tables.catalog.Videos) normalizeCatalogArrays(family);

  // These two families are checked last because the check needs the filled image table. A catalog
  // without either of them is refused as a whole.
  auto tarvik = requiredImageVariants(tables.catalog.Images, kTarvikFamily);
  if (!tarvik.ok()) return tarvik.error();
  auto banana = requiredImageVariants(tables.catalog.Images, kBananaFamily);
  if (!banana.ok()) return banana.error();
  tables.tarvikImageVariants = std::move(tarvik).value();
  tables.bananaStandardImageVariants = std::move(banana).value();
  return tables;
}

// The calls below are made for their side effect: each builds a static that would otherwise be
// built on first use.
void InitCanvasCatalog() {
  processTables();
  // RE2 does not throw on a bad pattern but records the failure, so it has to be asked for here.
  if (!videoImageMarker().ok()) {
    platform::FatalLine("load Canvas catalog: " + videoImageMarker().error());
  }
  videoSuccessStates();
  videoFailureStates();
  VideoPluginUIModels();
}

const CanvasCatalog& canvasCatalog() { return processTables().catalog; }
const CatalogFamilies& ImageModelConfig() { return processTables().catalog.Images; }
const CatalogFamilies& VideoModelConfig() { return processTables().catalog.Videos; }
const std::vector<std::string>& VideoPluginUIModelIDs() {
  return processTables().catalog.VideoOrder;
}
const std::vector<std::string>& tarvikImageVariants() {
  return processTables().tarvikImageVariants;
}
const std::vector<std::string>& bananaStandardImageVariants() {
  return processTables().bananaStandardImageVariants;
}

// Finds picture references in a text: an @, then 图, image or img in any letter case, optional
// spaces and a number, as in "@图1" or "@IMG 12". Compiled once and shared, because compiling costs
// far more than matching.
const RE2& videoImageMarker() {
  static const RE2 marker(R"((?i)@(?:图|image|img)\s*\d+)");
  return marker;
}

// The pointer leads into the process tables and stays valid as long as they do; an unknown key
// gives nullptr.
const json* FindImageModelConfig(std::string_view key) {
  const auto& families = ImageModelConfig();
  auto found = families.find(std::string(key));
  return found == families.end() ? nullptr : &found->second;
}

const json* FindVideoModelConfig(std::string_view key) {
  const auto& families = VideoModelConfig();
  auto found = families.find(std::string(key));
  return found == families.end() ? nullptr : &found->second;
}

// Returns a reference into the object, or to one shared null value. Callers therefore need no
// separate test for a missing member, but must keep the object alive while they use the result; a
// temporary would leave it dangling.
const json& catalogMember(const json& object, std::string_view key) {
  static const json kNull;
  if (!object.is_object()) return kNull;
  auto found = object.find(key);
  return found == object.end() ? kNull : *found;
}

// Works in place and descends into nested objects, but not into objects held inside lists.
void normalizeCatalogArrays(json& config) {
  if (!config.is_object()) return;
  for (auto& [key, value] : config.items()) {
    if (value.is_object()) {
      normalizeCatalogArrays(value);
      continue;
    }
    // Duration lists keep their numbers whatever they hold; so does any list
    // that mixes in a non-string.
    if (!value.is_array() || key == "durations") continue;
    std::vector<std::string> names = catalogStrings(value);
    // A mixed list comes back from catalogStrings empty, so the sizes differ and it is left alone:
    // ["a", 1] gives 0 against 2.
    if (names.size() == value.size()) value = std::move(names);
  }
}

// All or nothing: one non-string element empties the whole result. A caller that must tell this
// from an empty list has to compare with the size of the source.
std::vector<std::string> catalogStrings(const json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  out.reserve(value.size());
  for (const json& element : value) {
    if (!element.is_string()) return {};
    out.push_back(element.get<std::string>());
  }
  return out;
}

bool catalogContains(const json& value, std::string_view target) {
  if (!value.is_array()) return false;
  // The whole list is checked before any comparison, so ["a", 1] does not contain "a", in line
  // with catalogStrings. It also ensures that get_ref below meets only strings, as it throws on
  // other types.
  for (const json& element : value) {
    if (!element.is_string()) return false;
  }
  for (const json& element : value) {
    if (element.get_ref<const std::string&>() == target) return true;
  }
  return false;
}

std::optional<int64_t> catalogWholeNumber(const json& value) {
  // The library counts unsigned numbers as integers too, so they are excluded here and get their
  // own range check: anything above 2^63 - 1 gives no value.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    auto number = value.get<uint64_t>();
    if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(number);
  }
  if (!value.is_number_float()) return std::nullopt;
  // Fractions are cut toward zero, so 5.9 gives 5 and -5.9 gives -5. The limit of 9.2e18 lies just
  // below 2^63, about 9.223e18, and the negated comparison also catches NaN, for which every
  // ordering test is false.
  double truncated = std::trunc(value.get<double>());
  // Outside this range (or NaN) the conversion to a whole number has no
  // defined result.
  if (!(truncated >= -9.2e18 && truncated <= 9.2e18)) return std::nullopt;
  return static_cast<int64_t>(truncated);
}

const json* videoVariantConfig(const VideoGenRequest& req) {
  return videoVariantConfig(VideoModelConfig(), req);
}

// The result points into the given families and is valid only while they live. An unknown model, a
// family without variant_configs and a variant that is not an object all give nullptr.
const json* videoVariantConfig(const CatalogFamilies& videos, const VideoGenRequest& req) {
  auto family = videos.find(req.BaseModel);
  if (family == videos.end()) return nullptr;
  const json& configs = catalogMember(family->second, "variant_configs");
  if (!configs.is_object()) return nullptr;
  const json& config = catalogMember(configs, req.Variant);
  return config.is_object() ? &config : nullptr;
}

const CatalogFamilies& VideoPluginUIModels() {
  static const CatalogFamilies models = [] {
    CatalogFamilies out;
    for (const auto& key : VideoPluginUIModelIDs()) {
      // A key in the video order without a matching family is skipped. The families are copied, so
      // this table holds its own data apart from the catalog.
      if (const json* family = FindVideoModelConfig(key)) out.emplace(key, *family);
    }
    return out;
  }();
  return models;
}

}  // namespace services
