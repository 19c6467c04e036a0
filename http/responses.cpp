#include "responses.h"

#include <utility>

namespace http = boost::beast::http;

namespace {

// A page may load its own scripts, styles and images, fetch from its own
// server, and nothing else: names from the stream cannot bring code in.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'";

}  // namespace

HttpResponse httpResponse(std::string_view server, HttpStatus status, std::string_view type,
                          std::string body) {
  HttpResponse response{status, 11};
  response.set(http::field::server, server);
  response.set(http::field::content_type, type);
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Content-Security-Policy", kContentSecurityPolicy);
  response.set("Referrer-Policy", "no-referrer");
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

HttpResponse httpRefusal(std::string_view server, HttpStatus status, std::string_view text,
                         std::string_view allow) {
  HttpResponse response =
      httpResponse(server, status, "text/plain; charset=utf-8", std::string(text) + "\n");
  if (!allow.empty())
    response.set(http::field::allow, allow);
  response.keep_alive(false);
  return response;
}

std::optional<HttpResponse> assetResponse(std::string_view server, std::span<const Asset> assets,
                                          std::string_view target) {
  const std::string_view path = targetPath(target);
  for (const Asset& asset : assets) {
    if (asset.path == path) {
      HttpResponse response =
          httpResponse(server, HttpStatus::ok, asset.type, std::string(asset.body));
      // The page is part of the program: it may be kept, but asked for again.
      response.set(http::field::cache_control, "no-cache");
      return response;
    }
  }
  return std::nullopt;
}

std::string_view targetPath(std::string_view target) {
  return target.substr(0, target.find('?'));
}
