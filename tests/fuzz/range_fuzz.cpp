// Range and If-Range: the byte-range reader against any file size, and the
// file answer for a small file given the input's Range, If-Range and
// If-Modified-Since lines.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "backend/web/files.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// Checks the range reader twice with the same line: ParseRange against a size taken from the
// input, then ServeFile against a real file of this many bytes. The initializer creates that file
// once and leaves its path in file_path, so it has to run before the first input. Each input is an
// optional eight-byte size followed by three lines for the headers.
constexpr uint64_t kFileSize = 1000;
std::string file_path;

// Cuts the line off the front of rest, newline excluded. Once rest is used up, further calls
// return empty lines, so "a\n\nb" gives "a", "", "b".
std::string_view NextLine(std::string_view& rest) {
  size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A writable array, since mkstemp replaces the X's in place.
  char name[] = "/tmp/nivora-fuzz-range-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) std::abort();
  std::string bytes(kFileSize, 'x');
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::close(fd);
  file_path = name;
  // The handler is registered after file_path was constructed, so it runs before that string is
  // destroyed.
  std::atexit([] { ::unlink(file_path.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  uint64_t any_size = 0;
  // Shorter inputs keep size 0 and all their bytes are read as lines; memcpy avoids an unaligned
  // read.
  if (rest.size() >= sizeof any_size) {
    std::memcpy(&any_size, rest.data(), sizeof any_size);
    rest.remove_prefix(sizeof any_size);
  }
  const std::string_view range_line = NextLine(rest);
  const std::string_view if_range = NextLine(rest);
  const std::string_view since = NextLine(rest);

  web::ByteRange range;
  web::RangeParse parsed = web::ParseRange(range_line, any_size, range);
  if (parsed == web::RangeParse::kSatisfiable) {
    FUZZ_CHECK(range.length > 0);
    FUZZ_CHECK(range.offset < any_size);
    // Subtracting cannot wrap, because offset is already known to be below any_size, whereas
    // offset + length could. With size 1000 and offset 990, length may be at most 10.
    FUZZ_CHECK(range.length <= any_size - range.offset);
  }

  if (auto when = web::ParseHTTPDate(since)) {
    // Compares parsed times rather than text, so a date need not be spelled the way FormatHTTPDate
    // writes it.
    auto again = web::ParseHTTPDate(web::FormatHTTPDate(*when));
    FUZZ_CHECK(again && *again == *when);
  }

  web::Request request;
  web::Response response;
  // A parsed header never holds a line end.
  for (auto [name, value] : {std::pair{"Range", range_line}, std::pair{"If-Range", if_range},
                             std::pair{"If-Modified-Since", since}}) {
    // NextLine leaves a '\r' in place, so a line ending in "\r\n" is not set as a header, although
    // ParseRange has already seen it.
    if (!value.empty() && value.find_first_of("\r\n") == std::string_view::npos) {
      request.headers.set(name, value);
    }
  }
  web::Context context(request, response);
  web::ServeFile(context, file_path);
  const int status = static_cast<int>(response.status);
  FUZZ_CHECK(status == 200 || status == 206 || status == 304 || status == 416);
  // 304 and 416 skip the checks on the file slice.
  if (status == 200 || status == 206) {
    FUZZ_CHECK(response.file.has_value());
    FUZZ_CHECK(response.file->length > 0);
    FUZZ_CHECK(response.file->offset + response.file->length <= kFileSize);
    if (status == 200) FUZZ_CHECK(response.file->length == kFileSize);
  }
  return 0;
}
