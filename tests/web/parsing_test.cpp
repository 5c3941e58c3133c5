// Request parsing helpers: multipart bodies, byte ranges, HTTP dates,
// JSON binding, content types and path containment.
#include <gtest/gtest.h>

#include "backend/web/bind.h"
#include "backend/web/files.h"
#include "backend/web/multipart.h"

namespace {

using namespace std::string_literals;

TEST(MultipartTest, ParsesFieldsAndFiles) {
  // The CRLF before a delimiter belongs to the delimiter, while the one inside the prompt stays in
  // its value. The "--XyZ" in the picture follows the byte 01 instead of a line end, so it is
  // data. The s suffix keeps the bytes after the embedded zero, where a plain C string would stop.
  const std::string body =
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"prompt\"\r\n\r\n"
      "a cat\r\non two lines\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"image\"; filename=\"ref 1.png\"\r\n"
      "Content-Type: image/png\r\n\r\n"
      "\x89PNG\r\n\x00\x01--XyZ-not-a-boundary\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"image\"; filename=\"b\\\"q.jpg\"\r\n\r\n"
      "jpeg\r\n"
      "--XyZ--\r\n"s;
  // The parts are views into the body, so the body has to outlive the form.
  auto form = web::ParseMultipartView("multipart/form-data; boundary=XyZ",
                                      std::string_view(body.data(), body.size()));
  ASSERT_TRUE(form.ok()) << form.message();
  EXPECT_EQ(form->Value("prompt"), "a cat\r\non two lines");
  auto files = form->Files("image");
  // Parts that share a name are all kept, in body order.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]->filename, "ref 1.png");
  EXPECT_EQ(files[0]->content_type, "image/png");
  EXPECT_EQ(files[0]->data, "\x89PNG\r\n\x00\x01--XyZ-not-a-boundary"s);
  // The header carries a backslash before the quote, and parsing removes it.
  EXPECT_EQ(files[1]->filename, "b\"q.jpg");
  // The prompt part has no filename, so it counts as a field and is not found as a file.
  EXPECT_EQ(form->File("prompt"), nullptr);
  EXPECT_FALSE(form->Value("missing").has_value());
}

TEST(MultipartTest, BareLineFeedsThroughoutParseLikeCRLF) {
  const std::string body =
      "--XyZ\n"
      "Content-Disposition: form-data; name=\"prompt\"\n"
      "Content-Type: text/plain\n\n"
      "a cat\non two lines\n"
      "--XyZ\n"
      "Content-Disposition: form-data; name=\"image\"; filename=\"a.png\"\n\n"
      "\x89PNG\r\n\n"
      "--XyZ--\n"s;
  auto form = web::ParseMultipartView("multipart/form-data; boundary=XyZ", body);
  ASSERT_TRUE(form.ok()) << form.message();
  EXPECT_EQ(form->Value("prompt"), "a cat\non two lines");
  const web::FormPartView* file = form->File("image");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->filename, "a.png");
  // Only the single LF before the delimiter is cut off. The CRLF ahead of it belongs to the file,
  // even though the rest of the body ends its lines with LF.
  EXPECT_EQ(file->data, "\x89PNG\r\n");
}

// The file's bytes are a view into the body, found past every near-miss of
// the delimiter inside them.
TEST(MultipartTest, ViewPartsPointIntoTheBodyPastNearMissDelimiters) {
  std::string picture;
  // The delimiter "\r\n--XyZ" has 7 characters and i % 7 takes 0 to 6 of them, so the longest near
  // miss is "\r\n--Xy". As 131 is odd, i * 131 runs through all 256 byte values. The picture grows
  // to about 80,000 bytes.
  for (int i = 0; i < 20000; ++i) {
    picture += "\r\n--XyZ"s.substr(0, static_cast<size_t>(i % 7));
    // Any byte but the one that would complete the delimiter.
    const char byte = static_cast<char>(i * 131);
    picture += byte == 'Z' ? 'z' : byte;
  }
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"image\"; filename=\"a.png\"\r\n\r\n" +
      picture +
      "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nsea\r\n--XyZ--\r\n";
  auto form = web::ParseMultipartView("multipart/form-data; boundary=XyZ", body);
  ASSERT_TRUE(form.ok()) << form.message();
  const web::FormPartView* file = form->File("image");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->data, picture);
  EXPECT_GE(file->data.data(), body.data());
  EXPECT_LE(file->data.data() + file->data.size(), body.data() + body.size());
  EXPECT_EQ(form->Value("name"), "sea");
}

TEST(MultipartTest, RejectsMalformedBodies) {
  // The boundary is quoted here, and the quotes are not part of it: the delimiter in the bodies is
  // plain --b.
  const std::string type = "multipart/form-data; boundary=\"b\"";
  // The rows fail in turn for a wrong media type, a missing boundary, an empty body, no delimiter,
  // a part that never ends, headers without a closing blank line, and a part without
  // Content-Disposition. The last two mix line ends, once within a part and once between two
  // parts.
  const std::pair<std::string, std::string> cases[] = {
      {"application/json", "--b--\r\n"},
      {"multipart/form-data", "--b--\r\n"},
      {type, ""},
      {type, "no delimiter at all"},
      {type, "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nunterminated"},
      {type, "--b\r\nContent-Disposition: form-data; name=\"x\"\r\nmissing blank line"},
      {type, "--b\r\nX-Other: 1\r\n\r\nvalue\r\n--b--"},
      // One body, one line end: a CRLF delimiter line with LF-only headers.
      {type, "--b\r\nContent-Disposition: form-data; name=\"x\"\n\nvalue\r\n--b--"},
      {type, "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nv\r\n--b\nX: 1\n\nw\n--b--"},
  };
  for (const auto& [content_type, body] : cases) {
    EXPECT_FALSE(web::ParseMultipartView(content_type, body).ok()) << content_type << " | " << body;
  }
  // A closing delimiter alone is a valid form with no parts, unlike the empty body above.
  auto empty = web::ParseMultipartView(type, "--b--\r\n");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->parts.empty());
}

TEST(RangeTest, SingleRanges) {
  struct Case {
    std::string header;
    uint64_t size;
    web::RangeParse expected;
    uint64_t offset;
    uint64_t length;
  };
  using web::RangeParse;
  // Both ends of a range are inclusive, so 0-99 is 100 bytes. An end past the file is clamped:
  // 990-2000 of 1000 bytes leaves 10. A suffix counts from the end, so -100 starts at 900, and
  // -5000 covers the whole file. A start at or past the size, or a suffix of zero, is
  // unsatisfiable. Reversed, multiple, malformed or non-byte ranges give kNone instead.
  const Case cases[] = {
      {"bytes=0-99", 1000, RangeParse::kSatisfiable, 0, 100},
      {"bytes=100-", 1000, RangeParse::kSatisfiable, 100, 900},
      {"bytes=-100", 1000, RangeParse::kSatisfiable, 900, 100},
      {"bytes=-5000", 1000, RangeParse::kSatisfiable, 0, 1000},
      {"bytes=990-2000", 1000, RangeParse::kSatisfiable, 990, 10},
      {"bytes=1000-", 1000, RangeParse::kUnsatisfiable, 0, 0},
      {"bytes=-0", 1000, RangeParse::kUnsatisfiable, 0, 0},
      {"bytes=5-1", 1000, RangeParse::kNone, 0, 0},
      {"bytes=0-1,5-6", 1000, RangeParse::kNone, 0, 0},
      {"items=0-1", 1000, RangeParse::kNone, 0, 0},
      {"bytes=abc", 1000, RangeParse::kNone, 0, 0},
      {"bytes=0-0", 0, RangeParse::kUnsatisfiable, 0, 0},
  };
  for (const auto& c : cases) {
    web::ByteRange range{};
    EXPECT_EQ(web::ParseRange(c.header, c.size, range), c.expected) << c.header;
    // Offset and length are compared only for satisfiable ranges; the zeros in the other rows are
    // fillers.
    if (c.expected == RangeParse::kSatisfiable) {
      EXPECT_EQ(range.offset, c.offset) << c.header;
      EXPECT_EQ(range.length, c.length) << c.header;
    }
  }
}

TEST(HttpDateTest, FormatsAndParses) {
  EXPECT_EQ(web::FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(web::ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  // Text that is no date yields an empty optional, not a time of zero.
  EXPECT_FALSE(web::ParseHTTPDate("yesterday").has_value());
}

TEST(ContentTypeTest, ByExtension) {
  // The extension is matched without regard to case, and HTML also gets a charset.
  EXPECT_EQ(web::ContentTypeForPath("/a/page.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(web::ContentTypeForPath("x.png"), "image/png");
  EXPECT_EQ(web::ContentTypeForPath("clip.mp4"), "video/mp4");
  // The dot belongs to the directory, so the file has no extension and gets the generic type.
  EXPECT_EQ(web::ContentTypeForPath("dir.v2/noext"), "application/octet-stream");
}

TEST(ContentTypeTest, ByFirstBytes) {
  using namespace std::string_literals;
  // RIFF alone does not decide: bytes 8 to 11 must say WEBP, and WAVE falls back to the generic
  // type. The ftyp brand likewise separates MP4 from QuickTime. The ftyp literals are split
  // because a hex escape takes every hex digit after it, so \x20 followed by f would read as one
  // escape.
  const std::pair<std::string, std::string> cases[] = {
      {"\x89PNG\r\n\x1a\n"s, "image/png"},
      {"\xff\xd8\xff\xe0"s, "image/jpeg"},
      {"GIF89a.."s, "image/gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\0\0\0WAVEfmt "s, "application/octet-stream"},
      {"\0\0\0\x20"
       "ftypisom"s,
       "video/mp4"},
      {"\0\0\0\x14"
       "ftypqt  "s,
       "video/quicktime"},
      {"\x1a\x45\xdf\xa3"s, "video/webm"},
      {"BM"s, "image/bmp"},
      {"<html>"s, "application/octet-stream"},
      {""s, "application/octet-stream"},
  };
  for (const auto& [head, type] : cases) EXPECT_EQ(web::ContentTypeForContent(head), type) << head;
}

TEST(ResolveWithinTest, NeverLeavesTheRoot) {
  EXPECT_EQ(web::ResolveWithin("/srv/front", "/css/a.css"), "/srv/front/css/a.css");
  EXPECT_EQ(web::ResolveWithin("/srv/front", "/./css//a.css"), "/srv/front/css/a.css");
  // The backslash paths are refused outright, even "/a\b", which holds no parent step.
  for (const char* bad : {"/../secret", "/css/../../x", "/..", "/a\\..\\b", "/a\\b"}) {
    EXPECT_FALSE(web::ResolveWithin("/srv/front", bad).has_value()) << bad;
  }
  // The explicit length 4 keeps the zero byte and the b after it; without it the string would end
  // at "/a".
  EXPECT_FALSE(web::ResolveWithin("/srv/front", std::string("/a\0b", 4)).has_value());
}

// Has one member for each kind of value the binding tests cover: string, integer, optional
// integer, boolean and list of strings.
struct Sample {
  std::string name;
  int64_t count = 0;
  std::optional<int64_t> limit;
  bool flag = false;
  std::vector<std::string> tags;
};

// Pairs JSON names with Sample members. Only name carries the third value, true, which makes it
// required.
platform::Result<Sample> bindSample(const std::string& body) {
  return web::BindJSON<Sample>(body, {
                                         {"name", &Sample::name, true},
                                         {"count", &Sample::count},
                                         {"limit", &Sample::limit},
                                         {"flag", &Sample::flag},
                                         {"tags", &Sample::tags},
                                     });
}

TEST(BindJSONTest, BindsKnownMembersAndIgnoresOthers) {
  // The null leaves limit empty instead of failing, and the unlisted member x is ignored.
  auto bound = bindSample(R"({"name":"n","count":3,"limit":null,"flag":true,"tags":["a"],"x":1})");
  ASSERT_TRUE(bound.ok()) << bound.message();
  EXPECT_EQ(bound->name, "n");
  EXPECT_EQ(bound->count, 3);
  EXPECT_FALSE(bound->limit.has_value());
  EXPECT_TRUE(bound->flag);
  EXPECT_EQ(bound->tags, std::vector<std::string>{"a"});
}

TEST(BindJSONTest, RejectsWrongTypesAndMissingRequiredMembers) {
  // A required string counts as missing when it is absent, null or empty, but a number in its
  // place is reported as a wrong type. Nothing is converted: "3" and 1.5 are no integers, 1 is no
  // boolean, and one bad element fails the whole list. The deep nesting sits in the unlisted
  // member x, so even ignored members are held to the depth limit.
  const std::pair<std::string, std::string> cases[] = {
      {"", "request body is empty"},
      {"{", "request body is not valid JSON"},
      {"[1]", "request body must be a JSON object"},
      {R"({"count":1})", "member \"name\" is required"},
      {R"({"name":""})", "member \"name\" is required"},
      {R"({"name":null})", "member \"name\" is required"},
      {R"({"name":"n","count":"3"})", "member \"count\" must be an integer"},
      {R"({"name":"n","count":1.5})", "member \"count\" must be an integer"},
      {R"({"name":"n","flag":1})", "member \"flag\" must be true or false"},
      {R"({"name":"n","tags":["a",2]})", "member \"tags\" must be an array of strings"},
      {R"({"name":7})", "member \"name\" must be a string"},
      // A body nested past what a copy or dump can take on the stack.
      {R"({"name":"n","x":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
       "request body is nested too deeply"},
  };
  for (const auto& [body, message] : cases) {
    auto bound = bindSample(body);
    ASSERT_FALSE(bound.ok()) << body;
    EXPECT_EQ(bound.message(), message) << body;
  }
}

}  // namespace
