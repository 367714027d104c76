// The viewer's TextGrids: an entry's tiers for the page, and the one thing the viewer writes,
// that entry's TextGrid saved back from the page's editor.
//
//   GET  /api/textgrid/N        where entry N's TextGrid is (or would be), its tiers, the form
//                               and encoding it was read in, and its stamp (JSON)
//   GET  /api/textgrid/N/stamp  its stamp alone, for a page watching for changes elsewhere
//   POST /api/textgrid/N        the whole TextGrid as the page has it (JSON, at most
//                               kMaxTextGridPost bytes), with the stamp it was read with
//
// The file written is never named by the request: it is the entry's TextGrid where `speechkit
// analyse` found it (NAME.json's "textgrid"), else the one beside the recording (the same path
// with .TextGrid, any case), else that path new. A write whose stamp is not the file's now (it
// changed since the page read it) is refused with 409.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <string>

#include "speechkit/view/catalogue.h"
#include "textgrid/textgrid.h"

namespace speechkit::view {

inline constexpr std::size_t kMaxTextGridPost = 8u << 20;

// Where entry n's TextGrid is or would be, or "" with the reason when it has no place (no
// recording, or NAME.json names a file that is not a .TextGrid).
std::string textgrid_place(const Catalogue& catalogue, std::size_t n, std::string* why);

// What a file is now, to tell a change: its modification time, size and inode; "" when there
// is no file.
std::string file_stamp(const std::string& path);

// The layout a new TextGrid gets, as Praat writes one by default: the long form, ASCII when every
// text is ASCII, else UTF-16 big-endian with its mark; lines end in LF.
textgrid::Layout new_textgrid_layout(const textgrid::TextGrid& grid);

// True for the paths POST is answered at (the server's method check lets them through).
bool takes_post(const std::string& path);

// Installs the routes above. port is the server's, for the Origin check: a POST must come from
// the page itself (Origin http://127.0.0.1:port or http://localhost:port); the Host and the
// token are checked before any route, for every request.
void install_annotation_routes(httplib::Server& server, Catalogue& catalogue, int port);

}  // namespace speechkit::view
