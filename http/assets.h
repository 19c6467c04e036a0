// A page's files, embedded in the program at build time
// (cmake/embed_assets.cmake writes them), so that the page works with no
// network and nothing beside the program.
#pragma once

#include <span>
#include <string_view>

struct Asset {
  std::string_view path;  // where it is served: "/" for board.html, "/overlay", "/board.css"
  std::string_view type;  // its Content-Type
  std::string_view body;
};

// seatcast-web's board and overlay (web/page/).
std::span<const Asset> pageAssets();
// The control page of the live sources (server/page/).
std::span<const Asset> controlAssets();
