// The page's files, embedded in the program at build time (embed_assets.cmake
// writes them from web/page/), so that the board works with no network and
// nothing beside the program.
#pragma once

#include <span>
#include <string_view>

struct Asset {
  std::string_view path;  // where it is served: "/" for board.html, "/overlay", "/board.css"
  std::string_view type;  // its Content-Type
  std::string_view body;
};

std::span<const Asset> pageAssets();
