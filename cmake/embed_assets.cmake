# Writes a C++ source holding a page's files (http/assets.h). Run as
#   cmake -DOUTPUT=FILE.cpp -DINPUTS="a.html|b.css|..." -DFUNCTION=pageAssets
#         -DINDEX=board -P embed_assets.cmake
# INDEX.html is served at /, any other NAME.html at /NAME, everything else
# under its own name; the type follows the extension. FUNCTION names the
# function that returns them.
cmake_minimum_required(VERSION 3.25)
set(arrays "")
set(entries "")
set(index 0)
string(REPLACE "|" ";" inputs "${INPUTS}")
foreach(input IN LISTS inputs)
  get_filename_component(name ${input} NAME)
  get_filename_component(stem ${input} NAME_WE)
  get_filename_component(extension ${input} LAST_EXT)
  if(extension STREQUAL ".html")
    set(type "text/html; charset=utf-8")
    if(stem STREQUAL INDEX)
      set(path "/")
    else()
      set(path "/${stem}")
    endif()
  elseif(extension STREQUAL ".css")
    set(type "text/css; charset=utf-8")
    set(path "/${name}")
  elseif(extension STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
    set(path "/${name}")
  else()
    message(FATAL_ERROR "embed_assets: no type for ${name}")
  endif()
  file(READ ${input} bytes HEX)
  file(SIZE ${input} size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${bytes}")
  string(APPEND arrays "constexpr char kAsset${index}[] = {${bytes}};\n")
  string(APPEND entries "    {\"${path}\", \"${type}\", {kAsset${index}, ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT} "// Written by cmake/embed_assets.cmake at build time.
#include \"assets.h\"

namespace {
${arrays}
constexpr Asset kAssets[] = {
${entries}};
}  // namespace

std::span<const Asset> ${FUNCTION}() {
  return kAssets;
}
")
