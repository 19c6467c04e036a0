// The HTTP answers of our servers (seatcast-web, the control API): every one
// with the headers that keep a browser from guessing types, caching state or
// running anything but the page's own scripts.
#pragma once

#include <boost/beast/http.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "assets.h"

using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;
using HttpStatus = boost::beast::http::status;

// `server` names the program in the Server header; `body` is of `type`.
HttpResponse httpResponse(std::string_view server, HttpStatus status, std::string_view type,
                          std::string body);

// An answer to a request that is not served, as plain text; the connection
// closes after it. `allow` lists the methods of a 405.
HttpResponse httpRefusal(std::string_view server, HttpStatus status, std::string_view text,
                         std::string_view allow = {});

// The asset served at `target` (its query left out), if any, as a response
// that may be kept but is asked for again.
std::optional<HttpResponse> assetResponse(std::string_view server, std::span<const Asset> assets,
                                          std::string_view target);

// The path of `target`: what comes before its query.
std::string_view targetPath(std::string_view target);
