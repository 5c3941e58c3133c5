/*
 * Tests how the router picks a handler for a method and path, fills in path parameters, runs
 * middleware and rejects conflicting routes. Each route gets a handler that answers with its own
 * label, so the response body tells which route won. Most requests go through routeAndRun, which
 * finds the route, dispatches it and folds status and body into one string to compare.
 */
#include "backend/web/router.h"

#include <gtest/gtest.h>

namespace {

namespace http = boost::beast::http;

web::Handler named(const std::string& name) {
  // The name is captured by value because the handler is kept by the router and runs after this
  // function has returned.
  return [name](web::Context& context) { context.Text(200, name); };
}

std::string routeAndRun(const web::Router& router, http::verb method, const std::string& path,
                        std::map<std::string, std::string>* params = nullptr) {
  web::Request request;
  request.method = method;
  request.path = path;
  web::Response response;
  web::Context context(request, response);
  router.Dispatch(context, router.Find(method, path));
  // The parameters are copied out after dispatch, since the request is local and ends with this
  // call.
  if (params) *params = request.params;
  // A hit reads "200 quota". A miss reads "404 404 page not found", because the body itself starts
  // with the number.
  return std::to_string(static_cast<int>(response.status)) + " " + response.body;
}

TEST(RouterTest, LiteralBeatsParameterBeatsWildcard) {
  web::Router router;
  // Registered so that the parameter routes come first: order must not matter.
  router.Handle(http::verb::get, "/api/ref-images/:id", named("ref-by-id"));
  router.Handle(http::verb::get, "/api/ref-images/quota", named("quota"));
  router.Handle(http::verb::get, "/api/ref-images/:id/file", named("ref-file"));
  router.Handle(http::verb::get, "/api/page-cache/:page", named("get-cache"));
  router.Handle(http::verb::post, "/api/page-cache/:page", named("save-cache"));
  router.Handle(http::verb::post, "/api/page-cache/assets", named("save-asset"));
  router.Handle(http::verb::get, "/static/*filepath", named("static"));
  router.Handle(http::verb::get, "/", named("root"));

  struct Case {
    http::verb method;
    std::string path;
    std::string expected;
  };
  // For quota/file the literal quota has no route below it, so the match falls back to the
  // parameter. Literals also win per method: assets has its own route for POST only, so GET
  // reaches :page. HEAD is served by the GET route, the wildcard accepts an empty rest, and a
  // known path with the wrong method gives 404.
  const Case cases[] = {
      {http::verb::get, "/api/ref-images/quota", "200 quota"},
      {http::verb::get, "/api/ref-images/12", "200 ref-by-id"},
      {http::verb::get, "/api/ref-images/12/file", "200 ref-file"},
      {http::verb::get, "/api/ref-images/quota/file", "200 ref-file"},
      {http::verb::post, "/api/page-cache/assets", "200 save-asset"},
      {http::verb::post, "/api/page-cache/image", "200 save-cache"},
      {http::verb::get, "/api/page-cache/assets", "200 get-cache"},
      {http::verb::get, "/static/a/b.css", "200 static"},
      {http::verb::get, "/static/", "200 static"},
      {http::verb::head, "/", "200 root"},
      {http::verb::get, "/api/ref-images", "404 404 page not found"},
      {http::verb::delete_, "/api/ref-images/12", "404 404 page not found"},
      {http::verb::get, "/nothing", "404 404 page not found"},
      {http::verb::unknown, "/", "404 404 page not found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(routeAndRun(router, c.method, c.path), c.expected) << c.path;
  }
}

TEST(RouterTest, ParametersAndWildcardCarryTheirSegments) {
  web::Router router;
  router.Handle(http::verb::get, "/api/image/tasks/:id", named("task"));
  router.Handle(http::verb::get, "/static/*filepath", named("static"));
  std::map<std::string, std::string> params;
  routeAndRun(router, http::verb::get, "/api/image/tasks/42", &params);
  EXPECT_EQ(params["id"], "42");
  routeAndRun(router, http::verb::get, "/static/css/site.css", &params);
  // A wildcard value keeps its leading slash, unlike the plain "42" of a parameter.
  EXPECT_EQ(params["filepath"], "/css/site.css");
}

TEST(RouterTest, GroupMiddlewareRunsOnlyForItsRoutesAndMayStopTheRequest) {
  web::Router router;
  int global_runs = 0;
  router.Use([&](web::Context&, const web::Next& next) {
    ++global_runs;
    next();
  });
  router.Handle(http::verb::get, "/page", named("page"));
  // The group's middleware stops a request by returning without calling next, so the route's
  // handler never runs.
  auto api = router.Group("/api", {[](web::Context& context, const web::Next& next) {
                            if (context.request.Header("X-Block") == "yes") {
                              context.Error(503, "blocked");
                              return;
                            }
                            context.response.headers.set("X-Group", "ran");
                            next();
                          }});
  api.GET("/thing", named("thing"));

  EXPECT_EQ(routeAndRun(router, http::verb::get, "/api/thing"), "200 thing");
  EXPECT_EQ(routeAndRun(router, http::verb::get, "/page"), "200 page");
  EXPECT_EQ(routeAndRun(router, http::verb::get, "/missing"), "404 404 page not found");
  // The count is 3 because global middleware runs for the unmatched path too. The check comes
  // before the blocked request below, which would go through the same middleware.
  EXPECT_EQ(global_runs, 3);

  // Built by hand because routeAndRun has no way to set a request header.
  web::Request request;
  request.method = http::verb::get;
  request.path = "/api/thing";
  request.headers.set("X-Block", "yes");
  web::Response response;
  web::Context context(request, response);
  router.Dispatch(context, router.Find(request.method, request.path));
  EXPECT_EQ(static_cast<int>(response.status), 503);
  EXPECT_EQ(response.body, R"({"error":"blocked"})");
}

TEST(RouterTest, RefusesAmbiguousRegistrations) {
  web::Router router;
  // This route stays registered, and the attempts on /a below collide with it: first the identical
  // path, then a longer one that names the same segment differently.
  router.Handle(http::verb::get, "/a/:id", named("a"));
  EXPECT_THROW(router.Handle(http::verb::get, "/a/:id", named("again")), std::invalid_argument);
  EXPECT_THROW(router.Handle(http::verb::get, "/a/:name/x", named("other")), std::invalid_argument);
  // A wildcard takes the whole rest of the path, so nothing may follow it.
  EXPECT_THROW(router.Handle(http::verb::get, "/s/*rest/more", named("bad")),
               std::invalid_argument);
}

}  // namespace
