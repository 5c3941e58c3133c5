/*
 * Turns a page's wording, parameters and pictures into one Chinese instruction and asks a text
 * model for a finished prompt. InferPrompt trims the input, refuses a request with nothing in it,
 * builds the instruction with buildPromptInferInstruction and sends it through callReasoningText.
 * Both kinds of failure come back inside the outcome, with a text for the user.
 */
#include "backend/services/prompt/prompt_infer.h"

#include "backend/platform/strings.h"
#include "backend/services/assistant/model_calls.h"
#include "backend/services/assistant/multimodal_request.h"

namespace services {
namespace {

using platform::TrimSpace;

// The views point at string literals, so copies stay valid for the whole run.
struct PageKind {
  std::string_view target;
  std::string_view requirement;
};

constexpr std::string_view kImageRequirement =
    "内容要包含主体、环境、构图、风格、光影、材质细节、画幅适配和避免事项。";

// Matching is exact, letter case included; an unknown or empty page gets the general picture
// wording.
PageKind pageKind(std::string_view page) {
  if (page == "video") {
    return {"视频生成提示词",
            "内容要包含主体、场景、镜头运动、动作节奏、光影质感、画面比例适配和避免事项。"};
  }
  if (page == "ecommerce-image") {
    return {"电商主图和详情图生成需求文案",
            "内容要包含商品卖点、目标人群、主图方向、详情图模块、视觉风格、禁忌和保真要求，方便后续"
            "批量生成电商图。"};
  }
  if (page == "emergency-image") return {"应急图片生成提示词", kImageRequirement};
  return {"图片生成提示词", kImageRequirement};
}

}  // namespace

std::string buildPromptInferInstruction(std::string_view page, std::string_view text,
                                        std::string_view context, bool hasImages) {
  const PageKind kind = pageKind(page);
  std::string out =
      "你是一个中文 NIVORA 提示词策划助手。请根据用户已有输入，直接输出可复制进页面的";
  out += kind.target;
  out += "。不要解释，不要写标题，不要使用 Markdown。";
  out += kind.requirement;
  if (hasImages) out += "如果有参考图，请结合参考图特征，并强调保持主体结构、颜色和关键细节一致。";
  if (!context.empty()) {
    out += "\n页面参数：";
    out += context;
  }
  if (!text.empty()) {
    out += "\n用户原始需求：";
    out += text;
  }
  return out;
}

PromptInferOutcome InferPrompt(const AppState& state, const platform::CancelToken& ctx,
                               const models::User& user, PromptInferInput input) {
  const std::string model = normalizeMultimodalModel(input.Model);
  const std::string page = TrimSpace(input.Page);
  const std::string text = TrimSpace(input.Text);
  const std::string context = TrimSpace(input.Context);
  // Any one of the three is enough, so pictures alone are a valid request.
  if (text.empty() && context.empty() && input.Images.empty()) {
    return {PromptInferFailure::kBadInput, "请先输入需求或上传参考图", "", ""};
  }
  // Must be built before the images are moved into the request below, since it asks whether there
  // are any.
  const std::string instruction =
      buildPromptInferInstruction(page, text, context, !input.Images.empty());
  const std::string baseURL = AssistantBaseURL(user.BaseURL, state.builtin.upstream_base_url);

  MultimodalSendReq req;
  req.Content = instruction;
  req.Images = std::move(input.Images);
  req.Model = model;
  req.Mode = "chat";
  auto answer = callReasoningText(ctx, user, baseURL, instruction, req);
  if (!answer.ok()) return {PromptInferFailure::kUpstream, "推理失败: " + answer.message(), "", ""};
  return {PromptInferFailure::kNone, "", TrimSpace(*answer), model};
}

}  // namespace services
