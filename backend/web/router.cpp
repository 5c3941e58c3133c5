/*
 * Stores routes in a tree with one level per path segment and runs requests through them. Handle
 * adds a pattern to the tree, Find walks it for a method and path, and Dispatch takes the
 * resulting match through the middleware to the handler. Routes are owned by `routes_`; tree nodes
 * and matches hold plain pointers to them, so a match must not outlive its router. Registration
 * errors are thrown as std::invalid_argument.
 */
#include "backend/web/router.h"

#include <stdexcept>

#include "backend/platform/strings.h"

namespace web {

struct Router::Node {
  // std::less<> lets Visit look up a string_view without building a string for it.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::string wildcard_name;
  std::map<http::verb, const Route*> wildcard_routes;
  std::map<http::verb, const Route*> routes;
};

namespace {

std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t pos = 0;
  if (!path.empty() && path.front() == '/') pos = 1;
  // The <= keeps a trailing empty segment: "/a/" gives "a" and "", so it differs from "/a", while
  // "/" and "" both give one empty segment. The views point into `path`.
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    segments.push_back(path.substr(pos, next - pos));
    pos = next + 1;
  }
  return segments;
}

const Route* pickMethod(const std::map<http::verb, const Route*>& routes, http::verb method) {
  auto it = routes.find(method);
  if (it != routes.end()) return it->second;
  // Reached only without a HEAD route of its own, which would take precedence over GET.
  if (method == http::verb::head) {
    it = routes.find(http::verb::get);
    if (it != routes.end()) return it->second;
  }
  return nullptr;
}

}  // namespace

void RouteGroup::Handle(http::verb method, std::string_view path, Handler handler,
                        RouteOptions options) {
  // Prefix and path are joined as they stand, with no slash added. Each route gets its own copy of
  // the group's middleware.
  router_.Handle(method, prefix_ + std::string(path), std::move(handler), options, middleware_);
}

Router::Router() : root_(std::make_unique<Node>()) {}
// The destructor and moves are defined here because unique_ptr<Node> needs the complete Node,
// which the header only declares.
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

void Router::Use(Middleware middleware) { global_.push_back(std::move(middleware)); }

void Router::Handle(http::verb method, std::string_view pattern, Handler handler,
                    RouteOptions options, std::vector<Middleware> middleware) {
  auto route = std::make_unique<Route>(
      Route{method, std::string(pattern), std::move(middleware), std::move(handler), options});
  Node* node = root_.get();
  auto segments = splitPath(pattern);
  for (size_t i = 0; i < segments.size(); ++i) {
    std::string_view segment = segments[i];
    if (!segment.empty() && segment.front() == '*') {
      if (i + 1 != segments.size()) {
        throw std::invalid_argument("wildcard must be the last segment: " + std::string(pattern));
      }
      node->wildcard_name = std::string(segment.substr(1));
      // On a duplicate, emplace inserts nothing, so the tree holds no pointer to the new route
      // when the throw destroys it.
      if (!node->wildcard_routes.emplace(method, route.get()).second) {
        throw std::invalid_argument("duplicate route: " + std::string(pattern));
      }
      routes_.push_back(std::move(route));
      return;
    }
    if (!segment.empty() && segment.front() == ':') {
      std::string name(segment.substr(1));
      // A node has a single parameter child, so patterns sharing a position must share the name:
      // "/u/:id" and "/u/:name/x" conflict.
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = name;
      } else if (node->param_name != name) {
        throw std::invalid_argument("conflicting parameter names in " + std::string(pattern));
      }
      node = node->param.get();
      continue;
    }
    auto& child = node->literals[std::string(segment)];
    if (!child) child = std::make_unique<Node>();
    node = child.get();
  }
  if (!node->routes.emplace(method, route.get()).second) {
    throw std::invalid_argument("duplicate route: " + std::string(pattern));
  }
  routes_.push_back(std::move(route));
}

RouteMatch Router::Find(http::verb method, std::string_view path) const {
  RouteMatch match;
  Visit(root_.get(), splitPath(path), 0, method, match);
  return match;
}

// A literal child first, then the parameter child, then a wildcard at this node.
bool Router::Visit(const Node* node, const std::vector<std::string_view>& segments, size_t index,
                   http::verb method, RouteMatch& match) {
  if (index == segments.size()) {
    if (const Route* route = pickMethod(node->routes, method)) {
      match.route = route;
      return true;
    }
    return false;
  }
  std::string_view segment = segments[index];
  if (auto it = node->literals.find(segment); it != node->literals.end()) {
    if (Visit(it->second.get(), segments, index + 1, method, match)) return true;
  }
  if (node->param && !segment.empty()) {
    if (Visit(node->param.get(), segments, index + 1, method, match)) {
      // Recorded while unwinding from a success, so abandoned branches leave no parameters behind.
      match.params[node->param_name] = std::string(segment);
      return true;
    }
  }
  if (const Route* route = pickMethod(node->wildcard_routes, method)) {
    std::string rest;
    for (size_t i = index; i < segments.size(); ++i) {
      rest += '/';
      rest += segments[i];
    }
    match.params[node->wildcard_name] = rest;
    match.route = route;
    return true;
  }
  return false;
}

void NotFound(Context& context) { context.Text(404, "404 page not found"); }

void Router::Dispatch(Context& context, const RouteMatch& match) const {
  if (match.route) context.request.params = match.params;
  // The chain: global middleware, then the route's own, then its handler.
  std::vector<const Middleware*> chain;
  for (const auto& m : global_) chain.push_back(&m);
  if (match.route) {
    for (const auto& m : match.route->middleware) chain.push_back(&m);
  }
  // A std::function, since the lambda has to call itself by name. The continuation given to a
  // middleware refers to this local, so it must be called before Dispatch returns. A middleware
  // that does not call it ends the chain, and the handler does not run.
  std::function<void(size_t)> run = [&](size_t index) {
    if (index < chain.size()) {
      (*chain[index])(context, [&run, index] { run(index + 1); });
      return;
    }
    if (match.route) {
      match.route->handler(context);
    } else {
      NotFound(context);
    }
  };
  run(0);
}

}  // namespace web
