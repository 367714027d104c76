// The page's files, built into the program from page/ (a source generated at build time), so
// that the viewer fetches nothing and needs no files beside the program.
#pragma once

#include <string_view>

namespace speechkit::view {

struct Asset {
  std::string_view name;  // "index.html", "page.js", "page.css"
  std::string_view type;  // its Content-Type
  std::string_view body;
};

// The asset of that name, nullptr when there is none.
const Asset* find_asset(std::string_view name);

}  // namespace speechkit::view
