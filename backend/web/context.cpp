/*
 * Looks up parts of a request, owns file descriptors and fills in the response. A response carries
 * one kind of body at a time, so each method that sets one clears the others and the last call
 * wins. Headers set earlier stay unless the same field is set again, which lets middleware add its
 * own before the handler answers.
 */
#include "backend/web/context.h"

#include <unistd.h>

#include <boost/beast/http/field.hpp>

namespace web {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// Without the self check, a move onto itself would close the descriptor and then keep its number.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::string Request::Header(std::string_view name) const {
  // Beast compares field names without regard to case, so "host" finds "Host".
  auto it = headers.find(name);
  if (it == headers.end()) return {};
  return std::string(it->value());
}

std::optional<std::string> Request::Query(std::string_view name) const {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// The fallback stands in only for an absent parameter; one present with an empty value yields the
// empty string.
std::string Request::QueryOr(std::string_view name, std::string_view fallback) const {
  auto value = Query(name);
  return value ? *value : std::string(fallback);
}

std::string Request::Param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

// Compact output; the library's default handler would throw on invalid UTF-8.
std::string DumpJSON(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Kept apart from the plain overload because ordered_json preserves insertion order, while plain
// json sorts its keys.
std::string DumpJSON(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void Context::JSON(int status, const nlohmann::json& value) {
  Text(status, DumpJSON(value), "application/json; charset=utf-8");
}

void Context::JSON(int status, const nlohmann::ordered_json& value) {
  Text(status, DumpJSON(value), "application/json; charset=utf-8");
}

void Context::Error(int status, std::string_view message) {
  JSON(status, nlohmann::json{{"error", message}});
}

void Context::Text(int status, std::string body, std::string_view content_type) {
  response.status = static_cast<http::status>(status);
  response.headers.set(http::field::content_type, content_type);
  response.body = std::move(body);
  response.shared_body.reset();
  response.file.reset();
  response.stream = nullptr;
}

void Context::SharedText(int status, std::shared_ptr<const std::string> body,
                         std::string_view content_type) {
  // Has to come first, since Text resets shared_body.
  Text(status, std::string(), content_type);
  response.shared_body = std::move(body);
}

void Context::Status(int status) {
  response.status = static_cast<http::status>(status);
  response.body.clear();
  response.shared_body.reset();
  response.file.reset();
  response.stream = nullptr;
}

void Context::Redirect(int status, std::string_view location) {
  Status(status);
  response.headers.set(http::field::location, location);
}

// Only stores the producer, so whatever it captures must still be alive when it is called later.
void Context::Stream(std::string_view content_type, StreamProducer producer) {
  response.status = http::status::ok;
  response.headers.set(http::field::content_type, content_type);
  response.body.clear();
  response.shared_body.reset();
  response.file.reset();
  response.stream = std::move(producer);
}

}  // namespace web
