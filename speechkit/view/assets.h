// The page's files, built into the program from page/ (a source generated at build time), so
// that the viewer fetches nothing and needs no files beside the program.
#pragma once

#include <span>
#include <string_view>

namespace speechkit::view {

struct Asset {
  std::string_view name;  // "index.html", "page.js", "scale.js", "page.css", ...
  std::string_view type;  // its Content-Type
  std::string_view body;
};

// Every file of the page.
std::span<const Asset> page_assets();

}  // namespace speechkit::view
