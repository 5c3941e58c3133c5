/*
 * Answers image, chat, text, video, upload and file requests in the shape of an OpenAI-style API,
 * from local data alone. Most handlers pass the key, model and prompt through refuse, work out a
 * size, take the picture from draw and wrap it in JSON. Waits are written into the answer as delay
 * and event_interval; nothing sleeps here. mutex_ guards the busy counters, kept files and
 * numbering, and drawn_mutex_ guards the list of drawn pictures. A video has no stored record: its
 * id carries the creation time, and its stage is computed from the clock.
 */
#include "backend/services/demo/demo_upstream.h"

#include <cctype>
#include <charconv>

#include <fmt/format.h>
#include <boost/beast/core/string.hpp>

#include "backend/platform/base64.h"
#include "backend/platform/strings.h"
#include "backend/services/assistant/multimodal_request.h"
#include "backend/services/catalog/canvas_catalog.h"
#include "backend/services/catalog/image_naming.h"
#include "backend/services/demo/demo_picture.h"

namespace services::demo {
namespace {

constexpr std::string_view kOwner = "nivora-demo";
// Reference uploads get an address on a reserved name that never resolves:
// the upload service must hand out a public address, and nothing fetches it.
constexpr std::string_view kMediaHost = "https://media.nivora-demo.invalid";
// Limits busy_seen_ and busy_polls_. A full map is emptied whole, so counts in progress are
// forgotten: a prompt starts again at its first refusal, while a video id is no longer refused.
constexpr size_t kMaxBusyPrompts = 1024;
constexpr std::string_view kVideoIDPrefix = "video_demo_";
constexpr std::string_view kQuestionMark = "当前用户输入：";
// Where the prompt aid puts the user's own words, after its instruction.
constexpr std::string_view kRequirementMark = "用户原始需求：";
// Messages after the 256th, and parts after the 64th of one message, are not read by ChatPrompt
// and ResponsesPrompt.
constexpr size_t kMaxMessages = 256;
constexpr size_t kMaxParts = 64;

// Models outside the catalog that the request paths still send: the
// fallback of the local GPT ladder and the names of the older routes.
const std::vector<std::string> kExtraModels = {"gpt-image-2", "GPT本地版", "grok-imagine-1.0",
                                               "grok-imagine-1.0-edit"};
// A name that starts with one of these is accepted whatever follows, although Models does not list
// the longer name.
const std::vector<std::string_view> kModelPrefixes = {"GPT本地版", "gpt-image-2应急通道"};

// Only the text is lower-cased, so `word` must be given in lower case. It is a substring test: a
// longer word that begins with the magic word matches too.
bool contains(std::string_view text, std::string_view word) {
  return platform::ToLower(text).find(word) != std::string::npos;
}

// Null when the value is not an object, the key is missing or its value is not a string. The
// pointer leads into `object`, so it must not outlive it.
const std::string* stringAt(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// A JSON object is the sole source when there is one; form fields are not a fallback for a key it
// lacks. A missing value reads as an empty string.
std::string field(const DemoRequest& request, const char* key) {
  if (request.json.is_object()) {
    if (const std::string* value = stringAt(request.json, key)) return *value;
    return "";
  }
  auto it = request.fields.find(key);
  return it == request.fields.end() ? "" : it->second;
}

// Tests that a key is present, not which key it is. Trimming comes first, so "Bearer " without a
// token shrinks to six characters and fails the length test.
bool hasKey(const DemoRequest& request) {
  std::string header = platform::TrimSpace(request.authorization);
  if (header.size() < 7 || !boost::beast::iequals(header.substr(0, 7), "bearer ")) return false;
  return !platform::TrimSpace(header.substr(7)).empty();
}

DemoAnswer noKey() {
  return DemoAnswer::Failure(401, "未提供 API Key：请求头缺少 Authorization: Bearer <key>",
                             "invalid_request_error", "invalid_api_key");
}

// The size a model identifier spells, or the size table's entry for an
// aspect ratio and tier; 1024x1024 when neither names one.
std::pair<int, int> sizeFor(std::string_view size, std::string_view aspect,
                            std::string_view resolution, std::string_view model) {
  // The order decides who wins: the explicit size, then what the model identifier spells, then the
  // request's aspect ratio. Text that does not parse as a size falls through to the next source.
  if (auto parsed = detail::ParseSize(size)) return *parsed;
  ImageSizeHint hint = imageSizeFromModelID(model);
  if (!hint.resolution.empty() && !hint.aspect.empty()) {
    if (auto parsed = detail::ParseSize(imageRequestSize(hint.aspect, hint.resolution)))
      return *parsed;
  }
  // Takes an aspect that is itself written as width x height; a ratio such as 16:9 has no "x",
  // fails to parse and goes on.
  if (auto parsed = detail::ParseSize(hint.aspect)) return *parsed;
  if (!aspect.empty()) {
    // The tier is tried as it was sent and then in lower case, so "2K" also finds an entry stored
    // under "2k".
    if (auto parsed = detail::ParseSize(imageRequestSize(aspect, resolution))) return *parsed;
    if (auto parsed = detail::ParseSize(imageRequestSize(aspect, platform::ToLower(resolution))))
      return *parsed;
  }
  return {1024, 1024};
}

// A chat completion answered whole, after `wait`.
DemoAnswer chatCompletion(const std::string& model, const std::string& content,
                          std::chrono::milliseconds wait) {
  // nlohmann reads a brace list of string-keyed pairs as an object. The extra braces around the
  // choice make `choices` an array holding one object; clients read choices[0].
  DemoAnswer answer =
      DemoAnswer::Json(200, {{"id", "chatcmpl-demo"},
                             {"object", "chat.completion"},
                             {"model", model},
                             {"choices",
                              {{{"index", 0},
                                {"message", {{"role", "assistant"}, {"content", content}}},
                                {"finish_reason", "stop"}}}}});
  answer.delay = wait;
  return answer;
}

// A chat completion streamed as server-sent events, one per piece of the
// content, with the wait spread over them so the progress moves while it lasts.
DemoAnswer chatStream(const std::string& model, const std::vector<std::string>& pieces,
                      std::chrono::milliseconds wait) {
  auto chunk = [&](const nlohmann::json& delta, const nlohmann::json& finish) {
    nlohmann::json event = {
        {"id", "chatcmpl-demo"},
        {"object", "chat.completion.chunk"},
        {"model", model},
        {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}};
    // The replace handler turns invalid UTF-8 into U+FFFD; the default handler would throw on it.
    return event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  DemoAnswer answer;
  answer.content_type = "text/event-stream";
  answer.streamed = true;
  // The order is that of a chat stream: the role, the content pieces, an empty delta with the
  // finish reason, then the [DONE] mark. The strings are bare payloads without the "data:"
  // framing.
  answer.events.push_back(chunk({{"role", "assistant"}, {"content", ""}}, nullptr));
  for (const std::string& piece : pieces)
    answer.events.push_back(chunk({{"content", piece}}, nullptr));
  answer.events.push_back(chunk(nlohmann::json::object(), "stop"));
  answer.events.push_back("[DONE]");
  // A quarter of the wait passes first and the rest is divided among the events. Three pieces make
  // six events, so a wait of 8000 ms gives a delay of 2000 and an interval of 6000 / 6 = 1000. The
  // fixed events keep the divisor above zero.
  answer.delay = wait / 4;
  answer.event_interval = (wait - answer.delay) / static_cast<int>(answer.events.size());
  return answer;
}

}  // namespace

DemoAnswer DemoAnswer::Json(int status, const nlohmann::json& value) {
  DemoAnswer answer;
  answer.status = status;
  answer.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return answer;
}

DemoAnswer DemoAnswer::Failure(int status, std::string_view message, std::string_view type,
                               std::string_view code) {
  return Json(status, {{"error", {{"message", message}, {"type", type}, {"code", code}}}});
}

DemoUpstream::DemoUpstream(DemoSettings settings) : settings_(std::move(settings)) {
  // The set drops duplicates while the vector keeps the order of first appearance, which is the
  // order Models lists.
  auto add = [this](const std::string& id) {
    if (!id.empty() && models_.insert(id).second) model_ids_.push_back(id);
  };
  for (const auto& [key, family] : ImageModelConfig()) {
    // The empty variant stands for the family without one. A family with two variants tries (1 +
    // 2) * 4 = 12 identifiers, and `add` skips the empty and repeated ones.
    std::vector<std::string> variants{""};
    if (auto it = family.find("variants"); it != family.end() && it->is_array()) {
      for (const auto& v : *it)
        if (v.is_string()) variants.push_back(v.get<std::string>());
    }
    for (const auto& variant : variants) {
      for (const char* tier : {"", "1k", "2k", "4k"})
        add(BuildImageModelID(key, "1:1", tier, variant));
    }
  }
  for (const auto& id : kExtraModels) add(id);
  // The assistant's text models and the video sub-models: a request names
  // them as they are, with no size or tier of their own.
  for (auto id : MultimodalModels()) {
    add(std::string(id));
    // Membership here is what sends a chat or responses request to textAnswer instead of to a
    // picture.
    text_models_.insert(std::string(id));
  }
  for (const auto& [key, family] : VideoModelConfig()) {
    for (const auto& variant : catalogStrings(catalogMember(family, "variants"))) {
      add(variant);
      // VideoCreate accepts just these; being in models_ alone gets a name past refuse but not
      // past that check.
      video_models_.insert(variant);
    }
  }
}

bool DemoUpstream::KnowsModel(std::string_view model) const {
  if (models_.contains(model)) return true;
  for (auto prefix : kModelPrefixes) {
    if (model.starts_with(prefix)) return true;
  }
  return false;
}

// Gives the first failure in a fixed order: key, model name, known model, prompt, then the magic
// words. No value means the caller goes on. A prompt with both words fails for good and leaves the
// busy count alone.
std::optional<DemoAnswer> DemoUpstream::refuse(const DemoRequest& request, std::string_view model,
                                               std::string_view prompt) {
  if (!hasKey(request)) return noKey();
  if (platform::TrimSpace(model).empty()) {
    return DemoAnswer::Failure(400, "model is required", "invalid_request_error", "missing_model");
  }
  if (!KnowsModel(model)) {
    return DemoAnswer::Failure(400, fmt::format("The model `{}` does not exist", model),
                               "invalid_request_error", "model_not_found");
  }
  if (platform::TrimSpace(prompt).empty()) {
    return DemoAnswer::Failure(400, "prompt is required", "invalid_request_error",
                               "missing_prompt");
  }
  if (contains(prompt, kFailWord)) {
    return DemoAnswer::Failure(400, "演示：提示词含 #fail，上游拒绝了这个请求",
                               "invalid_request_error", "demo_fail");
  }
  if (contains(prompt, kBusyWord)) {
    uint64_t seen = 0;
    {
      std::lock_guard lock(mutex_);
      if (busy_seen_.size() >= kMaxBusyPrompts) busy_seen_.clear();
      // The count before this request: 0 and 1 are refused, 2 passes, 3 and 4 are refused again.
      // The key is the prompt alone, so requests through different handlers advance the same
      // count.
      seen = busy_seen_[std::string(prompt)]++;
    }
    // Two refusals, then a success, and again for the next task that sends
    // the same prompt.
    if (seen % 3 < 2) {
      DemoAnswer busy = DemoAnswer::Failure(503, "当前分组上游负载已饱和，请稍后再试",
                                            "server_error", "demo_busy");
      busy.delay = settings_.latency / 4;
      return busy;
    }
  }
  return std::nullopt;
}

// Raises the delay to the slow time and does not add to it: with a delay of 2 s and a slow time of
// 30 s the answer waits 30 s. Handlers pass refusals through here as well.
DemoAnswer DemoUpstream::slowed(DemoAnswer answer, std::string_view prompt) const {
  if (contains(prompt, kSlowWord)) answer.delay = std::max(answer.delay, settings_.slow);
  return answer;
}

// Draws each listed picture once. The first caller for a key adds a pending entry and renders;
// callers that arrive later get the same future and wait in get(). The result holds both the raw
// PNG and the finished inline JSON.
DemoUpstream::DrawnFuture DemoUpstream::draw(const Picture& picture) {
  // The size goes first because a prompt may contain any text: everything after the first colon is
  // the prompt, so two different pictures cannot share a key.
  const std::string key = fmt::format("{}x{}:{}", picture.width, picture.height, picture.prompt);
  std::promise<platform::Result<DrawnPicture>> drawing;
  DrawnFuture drawn;
  {
    // Held for the lookup and the insertion, not for the rendering, so different pictures can be
    // drawn at the same time.
    std::lock_guard lock(drawn_mutex_);
    for (const auto& entry : drawn_) {
      if (entry.key == key) return entry.picture;
    }
    // Answers asking for the same picture meanwhile wait for this one.
    drawn = drawing.get_future().share();
    drawn_.push_back({key, drawn});
    // Drops the oldest entry, and a hit does not move an entry back. Callers already holding its
    // future keep the result alive.
    if (drawn_.size() > kDrawnPictures) drawn_.pop_front();
  }
  auto png = RenderDemoPicture(picture.prompt, picture.width, picture.height);
  if (!png.ok()) {
    // Both outcomes must fill the promise, since other callers may be blocked on it. The failed
    // entry stays listed, so the same request gets the same error until the entry is pushed out.
    drawing.set_value(png.error());
    return drawn;
  }
  // The bytes the JSON writer would give, without having it scan a megabyte
  // of Base64 that needs no escaping.
  const std::string b64 = platform::Base64Encode(*png);
  // dump returns the prompt with its quotes and escapes, which is why the text appended around it
  // has no quotes for this value.
  const std::string prompt =
      nlohmann::json(picture.prompt).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto answer = std::make_shared<std::string>();
  // The fixed pieces add up to 56 bytes, so 64 extra covers them and the large buffer is allocated
  // once.
  answer->reserve(b64.size() + prompt.size() + 64);
  answer->append(R"({"created":0,"data":[{"b64_json":")")
      .append(b64)
      .append(R"(","revised_prompt":)")
      .append(prompt)
      .append("}]}");
  // The PNG is moved out last because the Base64 text is made from it above.
  drawing.set_value(DrawnPicture{std::move(png).value(), std::move(answer)});
  return drawn;
}

std::optional<std::string> DemoUpstream::render(const Picture& picture, DemoAnswer* failure) {
  // The local future must outlive the reference taken from get(): the list may drop the entry
  // meanwhile, and this copy then keeps the result alive.
  const DrawnFuture drawn = draw(picture);
  const platform::Result<DrawnPicture>& result = drawn.get();
  if (!result.ok()) {
    *failure = DemoAnswer::Failure(500, result.message(), "server_error", "demo_render");
    return std::nullopt;
  }
  // Copies the bytes, since the stored result is shared with other callers. `failure` is written
  // just when nothing is returned.
  return result->png;
}

// Stores a picture for File under a new name and drops the oldest beyond kKeptFiles, whose
// addresses then answer 404. The number comes from the counter that uploads and video ids also
// use. It takes mutex_, so callers must not hold it.
std::string DemoUpstream::keep(std::string png) {
  std::lock_guard lock(mutex_);
  std::string name = fmt::format("demo-{}.png", next_file_++);
  files_.emplace_back(name, std::move(png));
  while (files_.size() > kKeptFiles) files_.pop_front();
  return name;
}

DemoAnswer DemoUpstream::pictureAnswer(const Picture& picture, bool by_url) {
  const DrawnFuture drawn = draw(picture);
  const platform::Result<DrawnPicture>& result = drawn.get();
  if (!result.ok())
    return DemoAnswer::Failure(500, result.message(), "server_error", "demo_render");
  DemoAnswer answer;
  if (by_url) {
    nlohmann::json item;
    item["url"] = settings_.self_url + "/v1/files/" + keep(result->png);
    item["revised_prompt"] = picture.prompt;
    // array() is spelled out because a brace list with a single json value may be taken as that
    // value itself instead of as a list.
    answer = DemoAnswer::Json(200, {{"created", 0}, {"data", nlohmann::json::array({item})}});
  } else {
    // Hands out a pointer to the stored text, so repeated answers for one picture share one large
    // string instead of copying it.
    answer.shared_body = result->inline_answer;
  }
  answer.delay = settings_.latency;
  return answer;
}

DemoAnswer DemoUpstream::ImageGenerations(const DemoRequest& request) {
  if (!request.json.is_object()) {
    // The key is tested before the body is judged, so a request lacking both gets 401, as it does
    // from refuse.
    if (!hasKey(request)) return noKey();
    return DemoAnswer::Failure(400, "request body must be a JSON object", "invalid_request_error",
                               "invalid_json");
  }
  const std::string model = field(request, "model");
  const std::string prompt = field(request, "prompt");
  if (auto refused = refuse(request, model, prompt)) return slowed(*refused, prompt);
  auto [w, h] = sizeFor(field(request, "size"), field(request, "aspect_ratio"),
                        field(request, "resolution"), model);
  // Any response_format other than "url", a missing one included, gives the picture inline as
  // Base64.
  return slowed(pictureAnswer({prompt, w, h}, field(request, "response_format") == "url"), prompt);
}

DemoAnswer DemoUpstream::ImageEdits(const DemoRequest& request) {
  const std::string model = field(request, "model");
  const std::string prompt = field(request, "prompt");
  if (auto refused = refuse(request, model, prompt)) return slowed(*refused, prompt);
  size_t images = 0;
  // Just non-empty files in a field named image count, so a JSON body without files ends in
  // missing_image. The files prove that a reference was sent; the picture itself is drawn from the
  // prompt.
  for (const auto& file : request.files) {
    if (file.field == "image" && file.size > 0) ++images;
  }
  if (images == 0) {
    return DemoAnswer::Failure(400, "image is required: send the reference as a file named image",
                               "invalid_request_error", "missing_image");
  }
  auto [w, h] = sizeFor(field(request, "size"), field(request, "aspect_ratio"),
                        field(request, "resolution"), model);
  return slowed(pictureAnswer({prompt, w, h}, field(request, "response_format") == "url"), prompt);
}

DemoAnswer DemoUpstream::ChatCompletions(const DemoRequest& request) {
  const std::string model = field(request, "model");
  if (text_models_.contains(model)) return textAnswer(request, model, false);
  // A body that is not an object, or has no user text, gives an empty prompt, which refuse turns
  // away.
  const std::string prompt = detail::ChatPrompt(request.json);
  if (auto refused = refuse(request, model, prompt)) return slowed(*refused, prompt);
  // No size field is read from a chat body: the model identifier decides, or else the 1024x1024
  // default.
  auto [w, h] = sizeFor("", "", "", model);
  DemoAnswer failure;
  auto png = render({prompt, w, h}, &failure);
  if (!png) return failure;
  const std::string url = settings_.self_url + "/v1/files/" + keep(std::move(*png));
  const std::string markdown = fmt::format("![{}]({})", PictureCaption(prompt), url);
  const bool stream = request.json.is_object() && request.json.value("stream", false);
  // Chosen here and not through slowed, because chatStream must know the whole wait to spread it
  // over its events.
  const auto wait = contains(prompt, kSlowWord) ? settings_.slow : settings_.latency;
  if (!stream) return chatCompletion(model, markdown, wait);
  // The picture's markdown travels in one piece, so its link is not cut between two events.
  return chatStream(model, {"正在构图……", "正在上色……", "\n\n" + markdown}, wait);
}

DemoAnswer DemoUpstream::Responses(const DemoRequest& request) {
  const std::string model = field(request, "model");
  if (text_models_.contains(model)) return textAnswer(request, model, true);
  const std::string prompt = detail::ResponsesPrompt(request.json);
  if (auto refused = refuse(request, model, prompt)) return slowed(*refused, prompt);
  std::string size;
  if (request.json.is_object()) {
    // The first tool with a string `size` decides; its type is not looked at.
    if (auto tools = request.json.find("tools"); tools != request.json.end() && tools->is_array()) {
      for (const auto& tool : *tools) {
        if (const std::string* s = stringAt(tool, "size")) {
          size = *s;
          break;
        }
      }
    }
  }
  auto [w, h] = sizeFor(size, "", "", model);
  DemoAnswer failure;
  auto png = render({prompt, w, h}, &failure);
  if (!png) return failure;
  DemoAnswer answer = DemoAnswer::Json(200, {{"id", "resp_demo"},
                                             {"object", "response"},
                                             {"status", "completed"},
                                             {"model", model},
                                             {"output",
                                              {{{"type", "image_generation_call"},
                                                {"status", "completed"},
                                                {"result", platform::Base64Encode(*png)}}}}});
  answer.delay = settings_.latency;
  // The picture goes out inline as Base64, so nothing is put among the kept files on this path.
  return slowed(std::move(answer), prompt);
}

// Builds a canned answer around the user's question for either API. The text is composed before
// the checks and thrown away when refuse answers; refuse sees the question alone, so an empty
// question counts as a missing prompt.
DemoAnswer DemoUpstream::textAnswer(const DemoRequest& request, const std::string& model,
                                    bool responses) {
  const std::string prompt =
      responses ? detail::ResponsesPrompt(request.json) : detail::ChatPrompt(request.json);
  // The magic words count only in the user's own words: an earlier "#fail"
  // in the conversation's history must not fail every later turn.
  std::string question = detail::QuestionOf(prompt);
  std::string text;
  // The last mark counts, so an instruction that mentions it earlier does no harm. With "一只猫"
  // after the mark, the answer starts "一只猫，主体清晰居中".
  if (size_t at = prompt.rfind(kRequirementMark); at != std::string::npos) {
    // The prompt aid: an answer that reads as the prompt it asked for.
    question = detail::QuestionOf(std::string_view(prompt).substr(at + kRequirementMark.size()));
    text = fmt::format(
        "{}，主体清晰居中，构图完整，光影自然柔和，细节丰富，色彩协调（演示模式示例提示词）",
        question);
  } else {
    text = fmt::format(
        "（演示回答）你问的是：“{}”。这是演示模式下的示例回答；在设置中填入真实的上游地址和 API "
        "Key 后，会由模型认真作答。",
        question);
  }
  if (auto refused = refuse(request, model, question)) return slowed(*refused, question);
  const auto wait = contains(question, kSlowWord) ? settings_.slow : settings_.latency;
  if (responses) {
    DemoAnswer answer =
        DemoAnswer::Json(200, {{"id", "resp_demo"},
                               {"object", "response"},
                               {"status", "completed"},
                               {"model", model},
                               {"output",
                                {{{"type", "message"},
                                  {"role", "assistant"},
                                  {"content", {{{"type", "output_text"}, {"text", text}}}}}}}});
    answer.delay = wait;
    return answer;
  }
  // `stream` is read for chat alone; the responses form above is answered whole.
  const bool stream = request.json.is_object() && request.json.value("stream", false);
  if (!stream) return chatCompletion(model, text, wait);
  // The answer arrives in pieces cut after each "。" or "，", as a model
  // writes it; each piece is whole characters.
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start < text.size()) {
    // The nearest stop wins, and without one the rest is the last piece: "好，是。完" gives "好，", "是。"
    // and "完". A piece is at least one byte long, so the loop ends.
    size_t end = text.size();
    for (std::string_view stop : {"，", "。"}) {
      size_t at = text.find(stop, start);
      if (at != std::string::npos) end = std::min(end, at + stop.size());
    }
    pieces.push_back(text.substr(start, end - start));
    start = end;
  }
  return chatStream(model, pieces, wait);
}

DemoAnswer DemoUpstream::VideoCreate(const DemoRequest& request) {
  if (!request.json.is_object()) {
    if (!hasKey(request)) return noKey();
    return DemoAnswer::Failure(400, "request body must be a JSON object", "invalid_request_error",
                               "invalid_json");
  }
  const std::string model = field(request, "model");
  const std::string prompt = field(request, "prompt");
  // Relies on 503 being the status refuse uses for a busy prompt and for nothing else; a new 503
  // there would be ignored here.
  if (auto refused = refuse(request, model, prompt)) {
    // A busy upstream refuses the status requests instead: the create call
    // is never repeated, the status requests are.
    if (refused->status != 503) return *refused;
  }
  if (!video_models_.contains(model)) {
    return DemoAnswer::Failure(400, fmt::format("The model `{}` is not a video model", model),
                               "invalid_request_error", "model_not_found");
  }
  // The id is the video's whole record: VideoStatus and VideoContent work from its time and slow
  // mark, without looking anything up.
  detail::VideoID id;
  id.created_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(settings_.now().time_since_epoch())
          .count();
  // The slow word lengthens the rendering stage of the video, not the delay of this create answer.
  id.slow = contains(prompt, kSlowWord);
  {
    std::lock_guard lock(mutex_);
    // Tells apart videos created in the same millisecond. It must be set before the id is
    // formatted as a key below, or the status requests would not find their count.
    id.sequence = next_file_++;
    if (contains(prompt, kBusyWord)) {
      if (busy_polls_.size() >= kMaxBusyPrompts) busy_polls_.clear();
      busy_polls_[detail::FormatVideoID(id)] = 0;
    }
  }
  // created_at is in seconds while the id holds milliseconds: 1500 ms is reported as 1.
  nlohmann::json body = {{"id", detail::FormatVideoID(id)},
                         {"object", "video"},
                         {"model", model},
                         {"status", "queued"},
                         {"progress", 0},
                         {"created_at", id.created_ms / 1000}};
  // Echoed as it was sent, number or string; `size` is echoed when it is a string.
  if (request.json.contains("seconds")) body["seconds"] = request.json["seconds"];
  if (const std::string* size = stringAt(request.json, "size")) body["size"] = *size;
  DemoAnswer answer = DemoAnswer::Json(200, body);
  answer.delay = settings_.latency / 4;
  return answer;
}

// Returns the count before this poll, so the first two see 0 and 1. An id that is not counted
// gives the largest value, which passes the caller's "< 2" test. Using find keeps unknown ids from
// being added to the map.
uint64_t DemoUpstream::busyPolls(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = busy_polls_.find(id);
  if (it == busy_polls_.end()) return UINT64_MAX;
  return it->second++;
}

DemoAnswer DemoUpstream::VideoStatus(const DemoRequest& request) {
  if (!hasKey(request)) return noKey();
  // Any well-formed id is answered, even one created before a restart, because the stage follows
  // from the id and the clock.
  auto id = detail::ParseVideoID(request.param);
  if (!id) {
    return DemoAnswer::Failure(404, "video task not found", "invalid_request_error", "not_found");
  }
  // "#busy": the first two status requests meet a saturated upstream.
  if (busyPolls(request.param) < 2) {
    return DemoAnswer::Failure(503, "当前分组上游负载已饱和，请稍后再试", "server_error",
                               "demo_busy");
  }
  auto [status, progress] = videoStage(*id);
  return DemoAnswer::Json(200, {{"id", request.param},
                                {"object", "video"},
                                {"status", status},
                                {"progress", progress},
                                {"created_at", id->created_ms / 1000}});
}

std::pair<std::string, int> DemoUpstream::videoStage(const detail::VideoID& id) const {
  // In whole milliseconds: both times are non-negative, so their difference
  // cannot overflow, whatever time an id claims.
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(settings_.now().time_since_epoch())
          .count();
  // Negative when the id claims a future time; the video then counts as queued.
  const int64_t age = now_ms - id.created_ms;
  const int64_t queued = settings_.latency.count();
  // Rendering starts after the queued time. With a latency of 2 s and a slow time of 10 s, a slow
  // video aged 7 s shows (7000 - 2000) * 100 / 10000 = 50 and completes at 12 s.
  const int64_t rendering =
      id.slow ? settings_.slow.count() : settings_.latency.count() * kVideoRenderLatencies;
  if (age < queued) return {"queued", 0};
  if (age - queued < rendering) {
    // The clamp keeps a running video between 1 and 99, so 0 means queued and 100 means completed.
    return {"running", static_cast<int>(std::clamp<int64_t>(
                           (age - queued) * 100 / std::max<int64_t>(rendering, 1), 1, 99))};
  }
  return {"completed", 100};
}

DemoAnswer DemoUpstream::VideoContent(const DemoRequest& request) {
  if (!hasKey(request)) return noKey();
  auto id = detail::ParseVideoID(request.param);
  if (!id) {
    return DemoAnswer::Failure(404, "video task not found", "invalid_request_error", "not_found");
  }
  // Uses the same computation as VideoStatus, so the clip becomes available at the moment the
  // status turns to completed. The clip is the same for each id.
  if (videoStage(*id).first != "completed") {
    return DemoAnswer::Failure(400, "task is not completed yet", "invalid_request_error",
                               "not_ready");
  }
  DemoAnswer answer;
  answer.content_type = "video/mp4";
  answer.body = std::string(DemoClipMP4());
  return answer;
}

DemoAnswer DemoUpstream::Models(const DemoRequest& request) {
  if (!hasKey(request)) return noKey();
  nlohmann::json data = nlohmann::json::array();
  for (const auto& id : model_ids_) {
    data.push_back({{"id", id}, {"object", "model"}, {"created", 0}, {"owned_by", kOwner}});
  }
  return DemoAnswer::Json(200, {{"object", "list"}, {"data", std::move(data)}});
}

// Answers for the first part with one of the three names and ignores the others. The file's
// content is not kept; the address is made up from the field, a number and the extension.
DemoAnswer DemoUpstream::Upload(const DemoRequest& request) {
  if (!hasKey(request)) return noKey();
  for (const auto& file : request.files) {
    if (file.field != "image" && file.field != "audio" && file.field != "video") continue;
    // An empty part ends the search with the 400 below, even when another part follows.
    if (file.size == 0) break;
    std::string ext = ".bin";
    // Takes the text from the last dot on, dot included: "a.tar.gz" gives ".gz". A name without a
    // dot keeps ".bin".
    if (auto dot = file.filename.rfind('.'); dot != std::string::npos)
      ext = file.filename.substr(dot);
    // Only safe characters go into the address the service hands out.
    for (char c : ext) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.') {
        ext = ".bin";
        break;
      }
    }
    uint64_t n = 0;
    {
      std::lock_guard lock(mutex_);
      n = next_file_++;
    }
    std::string url = fmt::format("{}/{}/{}{}", kMediaHost, file.field, n, ext);
    DemoAnswer answer = DemoAnswer::Json(200, {{"url", url}, {"size", file.size}});
    answer.delay = settings_.latency / 4;
    return answer;
  }
  return DemoAnswer::Failure(400, "no file: send one part named image, audio or video",
                             "invalid_request_error", "missing_file");
}

DemoAnswer DemoUpstream::File(const DemoRequest& request) {
  // Held through the copy of the PNG, since keep may drop entries from the same list.
  std::lock_guard lock(mutex_);
  for (const auto& [name, png] : files_) {
    if (name == request.param) {
      DemoAnswer answer;
      answer.content_type = "image/png";
      answer.body = png;
      return answer;
    }
  }
  return DemoAnswer::Failure(404, "file not found", "invalid_request_error", "not_found");
}

namespace detail {

// Returns the text of the last user message within the limits, or an empty string when the body
// has another shape.
std::string ChatPrompt(const nlohmann::json& body) {
  if (!body.is_object()) return "";
  auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array()) return "";
  std::string prompt;
  size_t seen = 0;
  for (const auto& message : *messages) {
    if (++seen > kMaxMessages) break;
    const std::string* role = stringAt(message, "role");
    if (role == nullptr || *role != "user") continue;
    auto content = message.find("content");
    if (content == message.end()) continue;
    // Starts empty for each user message, so one whose parts hold no text clears the prompt
    // instead of leaving an earlier question to be answered.
    std::string text;
    if (content->is_string()) {
      text = content->get<std::string>();
    } else if (content->is_array()) {
      size_t parts = 0;
      for (const auto& part : *content) {
        if (++parts > kMaxParts) break;
        const std::string* type = stringAt(part, "type");
        const std::string* value = stringAt(part, "text");
        // Text parts are joined by line breaks, so "a" and "b" give "a\nb"; other parts, such as
        // images, are skipped.
        if (type && *type == "text" && value) text += (text.empty() ? "" : "\n") + *value;
      }
    }
    prompt = text;  // the last user message is the one answered
  }
  return prompt;
}

// Accepts a plain string or a list of messages. Unlike ChatPrompt it does not look at roles, and a
// later text replaces an earlier one, within a message too.
std::string ResponsesPrompt(const nlohmann::json& body) {
  if (!body.is_object()) return "";
  auto input = body.find("input");
  if (input == body.end()) return "";
  if (input->is_string()) return input->get<std::string>();
  if (!input->is_array()) return "";
  std::string prompt;
  size_t seen = 0;
  for (const auto& message : *input) {
    if (++seen > kMaxMessages) break;
    // An entry that is not an object is treated like one without content and skipped.
    auto content = message.is_object() ? message.find("content") : message.end();
    if (content == message.end()) continue;
    if (content->is_string()) {
      prompt = content->get<std::string>();
      continue;
    }
    if (!content->is_array()) continue;
    size_t parts = 0;
    for (const auto& part : *content) {
      if (++parts > kMaxParts) break;
      const std::string* type = stringAt(part, "type");
      const std::string* value = stringAt(part, "text");
      if (type && *type == "input_text" && value) prompt = *value;
    }
  }
  return prompt;
}

// Takes the line after the last mark, or the whole prompt when there is no mark, then trims it and
// cuts it to max_chars characters.
std::string QuestionOf(std::string_view prompt, size_t max_chars) {
  std::string_view question = prompt;
  if (size_t at = prompt.rfind(kQuestionMark); at != std::string_view::npos) {
    question = prompt.substr(at + kQuestionMark.size());
    // Stops at the line's end; without a line break find returns npos and substr keeps everything.
    question = question.substr(0, question.find('\n'));
  }
  std::string trimmed = platform::TrimSpace(question);
  size_t chars = 0;
  for (size_t i = 0; i < trimmed.size(); ++i) {
    if ((static_cast<unsigned char>(trimmed[i]) & 0xC0) == 0x80) continue;
    // Reached at the first byte of a character, so the cut never splits one. With max_chars 3,
    // "abc" stays whole and "abcd" becomes "abc…".
    if (chars++ == max_chars) return trimmed.substr(0, i) + "…";
  }
  return trimmed;
}

// A created_ms of 1500, sequence 7 and the slow mark give "video_demo_1500_7_slow". ParseVideoID
// compares against this output, so the two must change together.
std::string FormatVideoID(const VideoID& id) {
  return fmt::format("{}{}_{}{}", kVideoIDPrefix, id.created_ms, id.sequence,
                     id.slow ? "_slow" : "");
}

std::optional<VideoID> ParseVideoID(std::string_view text) {
  // Kept for the comparison at the end: "video_demo_007_1" reads as 7 and 1, formats as
  // "video_demo_7_1" and is rejected.
  const std::string_view whole_text = text;
  if (!text.starts_with(kVideoIDPrefix)) return std::nullopt;
  text.remove_prefix(kVideoIDPrefix.size());
  VideoID id;
  // The suffix, five characters, must go before the split, or the sequence would end in text and
  // fail to parse.
  if (text.ends_with("_slow")) {
    id.slow = true;
    text.remove_suffix(5);
  }
  size_t sep = text.find('_');
  if (sep == std::string_view::npos) return std::nullopt;
  // The whole text must be a number that fits the field's type; empty, overflowing or trailing
  // text fails.
  auto number = [](std::string_view digits, auto& out) {
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return err == std::errc() && end == digits.data() + digits.size();
  };
  if (!number(text.substr(0, sep), id.created_ms) || id.created_ms < 0) return std::nullopt;
  if (!number(text.substr(sep + 1), id.sequence)) return std::nullopt;
  // Signs, leading zeros and the like read as numbers but are not ids we
  // handed out.
  if (FormatVideoID(id) != whole_text) return std::nullopt;
  return id;
}

// Reads sizes such as " 1024X768 "; no upper limit is applied here, since RenderDemoPicture clamps
// the sides.
std::optional<std::pair<int, int>> ParseSize(std::string_view size) {
  std::string lower = platform::ToLower(platform::TrimSpace(size));
  size_t x = lower.find('x');
  // Both sides of the "x" need at least one character; a word such as "auto" has none and gives no
  // size.
  if (x == std::string::npos || x == 0 || x + 1 >= lower.size()) return std::nullopt;
  int w = 0, h = 0;
  auto [wend, werr] = std::from_chars(lower.data(), lower.data() + x, w);
  auto [hend, herr] = std::from_chars(lower.data() + x + 1, lower.data() + lower.size(), h);
  // Comparing the end pointers rejects leftovers: in "10x20x30" the height stops at the second
  // "x". Zero, negative and overflowing sides are rejected too.
  if (werr != std::errc() || herr != std::errc() || wend != lower.data() + x ||
      hend != lower.data() + lower.size() || w <= 0 || h <= 0) {
    return std::nullopt;
  }
  return std::pair{w, h};
}

}  // namespace detail

}  // namespace services::demo
