#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/web/context.h"

namespace web {

struct RouteOptions {
  // Handlers that do no blocking work (file answers, answers from memory)
  // run on the I/O thread, sparing the hop to a worker and back; everything
  // else runs on the worker pool so that SQLite or upstream calls never
  // stall a socket. Such a request can still move to a worker
  // (Context::MoveToWorker) when a step finds it would have to wait.
  bool run_inline = false;
};

struct Route {
  http::verb method;
  std::string pattern;
  std::vector<Middleware> middleware;  // the group's middleware, then nothing else
  Handler handler;
  RouteOptions options;
};

struct RouteMatch {
  const Route* route = nullptr;
  std::map<std::string, std::string> params;
};

class Router;

// Routes sharing a path prefix and middleware, such as the /api group.
class RouteGroup {
 public:
  RouteGroup(Router& router, std::string prefix, std::vector<Middleware> middleware)
      : router_(router), prefix_(std::move(prefix)), middleware_(std::move(middleware)) {}

  void Handle(http::verb method, std::string_view path, Handler handler, RouteOptions options = {});
  void GET(std::string_view path, Handler handler) {
    Handle(http::verb::get, path, std::move(handler));
  }
  void POST(std::string_view path, Handler handler) {
    Handle(http::verb::post, path, std::move(handler));
  }
  void PUT(std::string_view path, Handler handler) {
    Handle(http::verb::put, path, std::move(handler));
  }
  void DELETE(std::string_view path, Handler handler) {
    Handle(http::verb::delete_, path, std::move(handler));
  }

 private:
  Router& router_;
  std::string prefix_;
  std::vector<Middleware> middleware_;
};

// Path patterns are made of literal segments, ":name" segments matching one
// segment, and a final "*name" segment matching the rest of the path. At each
// segment a literal beats a parameter, which beats a wildcard, whatever the
// order of registration. GET routes also answer HEAD.
class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Middleware that runs for every request, matched or not, ahead of the routes.
  void Use(Middleware middleware);
  const std::vector<Middleware>& GlobalMiddleware() const { return global_; }

  void Handle(http::verb method, std::string_view pattern, Handler handler,
              RouteOptions options = {}, std::vector<Middleware> middleware = {});
  void GET(std::string_view pattern, Handler handler, RouteOptions options = {}) {
    Handle(http::verb::get, pattern, std::move(handler), options);
  }
  RouteGroup Group(std::string prefix, std::vector<Middleware> middleware = {}) {
    return RouteGroup(*this, std::move(prefix), std::move(middleware));
  }

  // The route for a method and a decoded path, with its parameters.
  RouteMatch Find(http::verb method, std::string_view path) const;

  // Runs the global middleware, then the matched route's middleware and
  // handler, or the plain 404 answer.
  void Dispatch(Context& context, const RouteMatch& match) const;

  const std::vector<std::unique_ptr<Route>>& Routes() const { return routes_; }

 private:
  struct Node;
  // Depth-first search with backtracking from `node` at segment `index`.
  static bool Visit(const Node* node, const std::vector<std::string_view>& segments, size_t index,
                    http::verb method, RouteMatch& match);

  std::unique_ptr<Node> root_;
  std::vector<std::unique_ptr<Route>> routes_;
  std::vector<Middleware> global_;
};

// The plain answer for a path or method that no route matches.
void NotFound(Context& context);

}  // namespace web
