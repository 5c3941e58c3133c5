// The demo upstream's routes: an offline stand-in for the remote
// OpenAI-compatible service and the media upload service, started by
// `nivora-server --demo`. Each route is one entry of the table below; the
// answers are planned by services::demo::DemoUpstream, and this file only
// carries the plans out over HTTP.

#include "backend/handlers/demo/demo_routes.h"

#include <functional>
#include <utility>

#include "backend/platform/json.h"
#include "backend/platform/strings.h"
#include "backend/platform/thread_priority.h"
#include "backend/web/multipart.h"

namespace handlers::demo {
namespace {

namespace http = boost::beast::http;

DemoRequest readRequest(const web::Context& context) {
  const web::Request& request = context.request;
  DemoRequest demo;
  demo.path = request.path;
  if (!request.params.empty()) demo.param = request.params.begin()->second;
  demo.authorization = request.Header("Authorization");
  std::string content_type = request.Header("Content-Type");
  if (platform::ToLower(content_type).starts_with("multipart/form-data")) {
    auto form = web::ParseMultipartView(content_type, request.body);
    if (form.ok()) {
      for (const auto& part : form->parts) {
        if (part.IsFile()) {
          demo.files.push_back({part.name, part.filename, part.content_type, part.data.size()});
        } else {
          demo.fields.emplace(part.name, std::string(part.data));
        }
      }
    }
  } else if (!request.body.empty()) {
    auto json = platform::ParseOutsideJSON(request.body);
    if (json.ok()) demo.json = std::move(*json);
  }
  return demo;
}

void writeAnswer(web::Context& context, DemoAnswer answer) {
  // The wait is a timer of the web layer's, not a thread held for it: a
  // burst of tasks keeps hundreds of answers waiting at once. A client that
  // goes away during the wait gets nothing more.
  context.response.send_after = answer.delay;
  if (answer.shared_body) {
    context.SharedText(answer.status, std::move(answer.shared_body), answer.content_type);
    return;
  }
  if (!answer.streamed) {
    context.Text(answer.status, std::move(answer.body), answer.content_type);
    return;
  }
  const platform::CancelToken cancel = context.request.cancel;
  const int status = answer.status;
  const std::string content_type = answer.content_type;
  context.Stream(content_type, [answer = std::move(answer), cancel](web::ChunkSink& sink) {
    for (size_t i = 0; i < answer.events.size(); ++i) {
      if (i > 0 && answer.event_interval.count() > 0 && cancel.WaitFor(answer.event_interval))
        return;
      if (!sink.Write("data: " + answer.events[i] + "\n\n")) return;
    }
  });
  context.response.status = static_cast<http::status>(status);
}

}  // namespace

const std::vector<DemoRoute>& DemoRoutes() {
  static const std::vector<DemoRoute> routes = {
      {http::verb::get, "/v1/models", &DemoUpstream::Models},
      {http::verb::post, "/v1/images/generations", &DemoUpstream::ImageGenerations},
      {http::verb::post, "/v1/images/edits", &DemoUpstream::ImageEdits},
      {http::verb::post, "/v1/chat/completions", &DemoUpstream::ChatCompletions},
      {http::verb::post, "/v1/responses", &DemoUpstream::Responses},
      {http::verb::post, "/v1/uploads", &DemoUpstream::Upload},
      {http::verb::post, "/v1/upload", &DemoUpstream::Upload},
      {http::verb::get, "/v1/files/:name", &DemoUpstream::File},
      {http::verb::post, "/v1/videos", &DemoUpstream::VideoCreate},
      {http::verb::get, "/v1/videos/:id", &DemoUpstream::VideoStatus},
      {http::verb::get, "/v1/videos/:id/content", &DemoUpstream::VideoContent},
  };
  return routes;
}

std::shared_ptr<web::Router> BuildDemoRouter(std::shared_ptr<DemoUpstream> upstream) {
  auto router = std::make_shared<web::Router>();
  // Every answer is planned from memory (a picture is drawn once per prompt
  // and kept) and its wait is a timer, so the plans run on the I/O thread: a
  // burst of tasks would otherwise start a worker thread for nearly every
  // request, each one handed over before the last worker was back.
  for (const auto& route : DemoRoutes()) {
    router->Handle(route.method, route.path,
                   [upstream, plan = route.plan](web::Context& context) {
                     writeAnswer(context, ((*upstream).*plan)(readRequest(context)));
                   },
                   {.run_inline = true});
  }
  auto unknown = [](web::Context& context) {
    writeAnswer(context, DemoAnswer::Failure(404,
                                             "Invalid URL (" + context.request.method_text + " " +
                                                 context.request.path + ")",
                                             "invalid_request_error", "not_found"));
  };
  for (http::verb method :
       {http::verb::get, http::verb::post, http::verb::put, http::verb::delete_}) {
    router->Handle(method, "/*path", unknown);
  }
  return router;
}

platform::Result<std::unique_ptr<DemoServer>> DemoServer::Start(
    services::demo::DemoSettings settings) {
  std::unique_ptr<DemoServer> demo(new DemoServer());
  // The demo stands in for a remote machine: its threads give way to the
  // workbench's own answers when both want the processor.
  demo->server_ = std::make_unique<web::Server>(
      web::ServerOptions{.io_threads = 1,
                         .access_log = false,
                         .start_thread =
                             [](std::function<void()> body) {
                               return web::StartThread([body = std::move(body)] {
                                 platform::LowerThisThreadPriority();
                                 body();
                               });
                             },
                         .thread_name = "demo"});
  // Transport errors quote the address, and the image runner retries errors
  // that mention 502, 503 or 504: such a port would turn a plain connection
  // failure into a retried one.
  auto listener = demo->server_->Listen(0);
  for (int tries = 0; listener.ok() && tries < 20; ++tries) {
    const std::string port = std::to_string(listener->port);
    if (port.find("502") == std::string::npos && port.find("503") == std::string::npos &&
        port.find("504") == std::string::npos) {
      break;
    }
    listener = demo->server_->Listen(0);
  }
  if (!listener.ok()) return listener.error();
  demo->port_ = listener->port;
  settings.self_url = demo->BaseURL();
  auto upstream = std::make_shared<DemoUpstream>(std::move(settings));
  auto started =
      demo->server_->Start(std::move(listener).value(), BuildDemoRouter(std::move(upstream)));
  if (!started.ok()) return started.error();
  return demo;
}

DemoServer::~DemoServer() {
  if (server_) server_->Stop();
}

std::string DemoServer::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace handlers::demo
