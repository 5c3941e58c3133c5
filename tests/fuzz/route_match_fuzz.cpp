// Path matching over the shapes of the application's route table: literals,
// parameters that compete with literals, and trailing wildcards.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/web/router.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

namespace http = boost::beast::http;

// Feeds arbitrary bytes to the router's lookup and checks what a match hands back. The table is
// built on the first call and kept, so later inputs only pay for Find. The first byte picks the
// method and the remaining bytes are the path; the parameters of a match must then fit the pattern
// it came from.
const web::Router& Routes() {
  static const web::Router router = [] {
    web::Router r;
    // Only Find is called here, so the handlers can stay empty.
    auto none = [](web::Context&) {};
    for (const char* pattern :
         {"/", "/dashboard", "/static/*filepath", "/generated/multimodal/*filepath", "/api/profile",
          "/api/image/tasks", "/api/image/tasks/:id", "/api/image/file/:id",
          "/api/image/tasks/:id/open-folder", "/api/ref-images/quota", "/api/ref-images/:id",
          "/api/ref-images/:id/file", "/api/page-cache/:page",
          "/api/multimodal/conversations/:id/messages"}) {
      r.GET(pattern, none);
    }
    r.Handle(http::verb::post, "/api/page-cache/assets", none);
    r.Handle(http::verb::post, "/api/page-cache/:page", none);
    r.Handle(http::verb::delete_, "/api/image/tasks/:id", none);
    return r;
  }();
  return router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const http::verb methods[] = {http::verb::get, http::verb::head, http::verb::post,
                                http::verb::delete_, http::verb::put};
  // The modulo keeps the index in range for any byte: 7 % 5 is 2, which picks post.
  http::verb method = methods[data[0] % std::size(methods)];
  std::string_view path(reinterpret_cast<const char*>(data) + 1, size - 1);
  web::RouteMatch match = Routes().Find(method, path);
  if (!match.route) return 0;
  for (const auto& [name, value] : match.params) {
    if (name == "filepath") {
      // The rest of the path, as the static trees receive it.
      FUZZ_CHECK(value.empty() || value.front() == '/');
    } else {
      // One whole, non-empty segment.
      FUZZ_CHECK(!value.empty());
      FUZZ_CHECK(value.find('/') == std::string::npos);
      // The value must occur in the path as sent, so a lookup that decoded or rewrote it would
      // stop here.
      FUZZ_CHECK(path.find(value) != std::string_view::npos);
    }
  }
  // Each colon allows one parameter, so "/api/image/tasks/:id/open-folder" may yield at most one.
  if (std::string_view(match.route->pattern).find('*') == std::string_view::npos) {
    FUZZ_CHECK(match.params.size() <=
               static_cast<size_t>(
                   std::count(match.route->pattern.begin(), match.route->pattern.end(), ':')));
  }
  return 0;
}
