// The readers of the upstream's video answers: state, task id, address.
#include "backend/services/video/video_answers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using nlohmann::json;

const std::string kBase = "https://api.example";

TEST(VideoAnswersTest, ClassifiesStates) {
  // An empty kind with an empty state means that no usable status was found, which differs from
  // "pending", where a status was read but is no end state.
  struct Case {
    const char* answer;
    const char* kind;
    const char* state;
  };
  // The state comes back trimmed and in upper case. Numbers become whole-number text, so 2.6 gives
  // "3" and stays pending, while a boolean or null counts as no status. With "running" on top and
  // "succeeded" under "data" the nested word wins, because an end state outranks a pending one.
  const Case cases[] = {
      {R"({"status":"queued"})", "pending", "QUEUED"},
      {R"({"status":" completed "})", "success", "COMPLETED"},
      {R"({"state":"ok"})", "success", "OK"},
      {R"({"status":2})", "pending", "2"},
      {R"({"status":2.6})", "pending", "3"},
      {R"({"status":true,"jobStatus":null})", "", ""},
      {R"({})", "", ""},
      // A failure word beats a success word wherever either stands.
      {R"({"status":"SUCCESS","data":{"status":"failed","error":{"code":1}}})", "failure",
       "FAILED"},
      {R"({"taskStatus":"done","data":{"job_status":"Cancelled"}})", "failure", "CANCELLED"},
      {R"({"data":{"task_status":"finished"}})", "success", "FINISHED"},
      {R"({"status":"running","data":{"status":"succeeded"}})", "success", "SUCCEEDED"},
      // Only the top level and "data" count.
      {R"({"result":{"status":"failed"}})", "", ""},
  };
  for (const auto& c : cases) {
    auto state = services::classifyVideoTaskStatus(json::parse(c.answer));
    EXPECT_EQ(state.kind, c.kind) << c.answer;
    EXPECT_EQ(state.state, c.state) << c.answer;
  }
}

TEST(VideoAnswersTest, TransientPollErrors) {
  // True means the poll may be repeated instead of ending the run. "invalid api key" has to stay
  // false although "invalid token" is true, or a run with a wrong key would go on polling until
  // its deadline.
  const std::pair<const char*, bool> cases[] = {
      {R"({"error":{"message":"task not found"}})", true},
      {R"({"message":"Task Not Exist"})", true},
      {R"({"error":"TASK_NOT_EXIST"})", true},
      {R"({"error_message":"no access to model x"})", true},
      {R"({"raw":"invalid token"})", true},
      {R"({"raw":"invalid api key"})", false},
      {R"({})", false},
  };
  for (const auto& [answer, transient] : cases) {
    EXPECT_EQ(services::isTransientVideoPollError(json::parse(answer)), transient) << answer;
  }
}

TEST(VideoAnswersTest, TaskIDs) {
  // A blank or non-string candidate gives way to the next field: the number 12 is passed over for
  // "t3", and alone it yields "". Nested "data" objects are followed, a list under "data" is not.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":" t1 ","task_id":"t2"})", "t1"},
      {R"({"id":"  ","request_id":"r1"})", "r1"},
      {R"({"id":12,"task_id":"t3"})", "t3"},
      {R"({"id":12})", ""},
      {R"({"data":{"data":{"task_id":"deep"}}})", "deep"},
      {R"({"data":[{"id":"in-list"}]})", ""},
  };
  for (const auto& [answer, id] : cases) {
    EXPECT_EQ(services::videoTaskID(json::parse(answer)), id) << answer;
  }
}

TEST(VideoAnswersTest, FindsAddresses) {
  // The name of a field outranks its place in the text, so "final_url" beats an earlier "url". In
  // a list the first non-empty entry counts, and an answer without an address yields "".
  const std::pair<const char*, const char*> cases[] = {
      {R"({"data":{"video_url":"https://cdn.example/v.mp4"}})", "https://cdn.example/v.mp4"},
      {R"({"url":"https://b.example/b.mp4","final_url":"https://a.example/a.mp4"})",
       "https://a.example/a.mp4"},
      {R"({"final_urls":["", "https://a.example/1.mp4"]})", "https://a.example/1.mp4"},
      {R"({"download_url":"/v1/videos/t1/content"})", "https://api.example/v1/videos/t1/content"},
      {R"j({"content":"done ![my video](/v1/videos/t9/content)"})j",
       "https://api.example/v1/videos/t9/content"},
      {R"({"text":"<video controls src='https://c.example/x.mp4'></video>"})",
       "https://c.example/x.mp4"},
      {R"({"output_text":"<source type=\"video/mp4\" src=\"https://c.example/s.mp4\">"})",
       "https://c.example/s.mp4"},
      {R"j({"content":"see (https://c.example/y.mp4) now"})j", "https://c.example/y.mp4"},
      {R"({"content":"at /v1/videos/t2/content."})", "https://api.example/v1/videos/t2/content."},
      {R"({"result":{"items":[{"video":{"link":"https://deep.example/z.mp4"}}]}})",
       "https://deep.example/z.mp4"},
      {R"({"content":"no address here"})", ""},
      {R"({"status":"queued","id":"t1"})", ""},
  };
  for (const auto& [answer, url] : cases) {
    EXPECT_EQ(services::findVideoURL(json::parse(answer), kBase + "/"), url) << answer;
  }
}

TEST(VideoAnswersTest, DeepAnswersAreNotSearchedWithoutEnd) {
  // The text is well-formed JSON with an address 5000 objects down, so parsing succeeds and depth
  // alone explains the empty results.
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += R"({"a":)";
  deep += R"("https://deep.example/v.mp4")";
  for (int i = 0; i < 5000; ++i) deep += "}";
  json answer = json::parse(deep);
  EXPECT_EQ(services::findVideoURL(answer, kBase), "");
  EXPECT_EQ(services::videoTaskID(answer), "");
  // A shallow one is still found.
  EXPECT_EQ(services::findVideoURL(json::parse(R"({"a":{"b":"https://x.example/v.mp4"}})"), kBase),
            "https://x.example/v.mp4");
}

TEST(VideoAnswersTest, BodiesThatAreNotObjects) {
  // Wrapping plain text under "raw" lets isTransientVideoPollError judge it like any JSON answer.
  // "[1,2]" parses but is no object, so it is wrapped too.
  EXPECT_EQ(services::VideoAnswerObject(" invalid api key \n"), json({{"raw", "invalid api key"}}));
  EXPECT_EQ(services::VideoAnswerObject("[1,2]"), json({{"raw", "[1,2]"}}));
  EXPECT_EQ(services::VideoAnswerObject(""), json({{"raw", ""}}));
  EXPECT_EQ(services::VideoAnswerObject(R"({"id":"t"})"), json({{"id", "t"}}));
  // Too deep to copy or print safely: kept as the text it was.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += R"({"a":)";
  // As many closing braces as opening ones keep this valid JSON, so a syntax error cannot be what
  // causes the wrapping.
  deep += "1" + std::string(100000, '}');
  const json kept = services::VideoAnswerObject(deep);
  ASSERT_EQ(kept.size(), 1u);
  // One key would also fit a parsed {"a":...}. Finding "raw" at the full 5 * 100000 + 1 + 100000 =
  // 600001 characters shows that nothing was parsed or cut.
  EXPECT_EQ(kept.at("raw").get_ref<const std::string&>().size(), deep.size());
}

}  // namespace
