#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backend/platform/result.h"
#include "backend/services/demo/demo_upstream.h"
#include "backend/web/router.h"
#include "backend/web/server.h"

namespace handlers::demo {

using services::demo::DemoAnswer;
using services::demo::DemoRequest;
using services::demo::DemoUpstream;

// One route of the demo upstream: the path below its root and the member of
// DemoUpstream that plans the answer.
struct DemoRoute {
  boost::beast::http::verb method;
  const char* path;
  DemoAnswer (DemoUpstream::*plan)(const DemoRequest&);
};

// Every route the demo upstream answers, in registration order.
const std::vector<DemoRoute>& DemoRoutes();

// The demo upstream's router over `upstream`; anything else is answered 404
// in the upstream's error shape.
std::shared_ptr<web::Router> BuildDemoRouter(std::shared_ptr<DemoUpstream> upstream);

// The demo upstream serving on its own loopback port until it is destroyed.
class DemoServer {
 public:
  // Listens on a free loopback port and serves. `settings.self_url` is
  // filled in from the port.
  static platform::Result<std::unique_ptr<DemoServer>> Start(services::demo::DemoSettings settings);
  ~DemoServer();
  DemoServer(const DemoServer&) = delete;
  DemoServer& operator=(const DemoServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string BaseURL() const;
  uint16_t Port() const { return port_; }

 private:
  DemoServer() = default;
  std::unique_ptr<web::Server> server_;
  uint16_t port_ = 0;
};

}  // namespace handlers::demo
