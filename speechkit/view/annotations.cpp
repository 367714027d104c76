/*
 * Hands an index entry's TextGrid to the page as JSON and writes the edited one back. Each handler
 * turns the number in the path into a file through entry_of and textgrid_place. The stamp ties
 * reading to saving: a GET gives it out, the POST must send it back, and the save goes ahead only
 * while the file still has it. One mutex covers both the read and the check with its save, so
 * requests to this server never see each other's work half done.
 */
#include "speechkit/view/annotations.h"

#include "speechkit/view/access.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

namespace speechkit::view {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

bool ends_with_textgrid(const std::string& name) {
  static const std::string ext = ".textgrid";
  // The name must be longer than the extension, so a bare ".TextGrid" does not count; this also
  // keeps the index below from wrapping around.
  if (name.size() <= ext.size()) return false;
  for (std::size_t i = 0; i < ext.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(name[name.size() - ext.size() + i])) != ext[i]) return false;
  return true;
}

// NAME.json's word on the entry's TextGrid: the file `speechkit analyse` read, or "".
std::string analysed_textgrid(const Catalogue& cat, const Entry& e) {
  if (e.base.empty()) return {};
  std::ifstream in(e.base + ".json", std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  // With exceptions off, broken JSON gives a discarded value, which is_object() turns down: a
  // damaged record counts as no record.
  const json j = json::parse(text.str(), nullptr, false);
  if (!j.is_object() || !j.contains("textgrid") || !j["textgrid"].is_object()) return {};
  const json& tg = j["textgrid"];
  // The path relative to the output directory is preferred: "/a/out" with "../in/x.TextGrid" gives
  // "/a/in/x.TextGrid". The plain "path" is the fallback, and a relative one there depends on the
  // directory the server was started in.
  if (tg.contains("path_from_outdir") && tg["path_from_outdir"].is_string() &&
      !tg["path_from_outdir"].get<std::string>().empty())
    return (fs::path(cat.outdir()) / tg["path_from_outdir"].get<std::string>()).lexically_normal().string();
  if (tg.contains("path") && tg["path"].is_string() && !tg["path"].get<std::string>().empty())
    return fs::absolute(tg["path"].get<std::string>()).lexically_normal().string();
  return {};
}

// Beside the recording: its path with .TextGrid for its extension, in whatever case a file of
// that name has there; that exact spelling when there is none.
std::string beside(const std::string& recording) {
  const fs::path want = fs::path(recording).replace_extension(".TextGrid");
  std::error_code ec;
  if (fs::exists(want, ec)) return want.string();
  const std::string stem = fs::path(recording).stem().string();
  std::vector<std::string> found;
  for (const auto& d : fs::directory_iterator(want.parent_path(), ec)) {
    const std::string name = d.path().filename().string();
    // Nine is the length of ".TextGrid". For "a.wav" this takes "a.textgrid" but not
    // "a.b.TextGrid"; only the extension may differ in case, not the stem.
    if (name.size() == stem.size() + 9 && name.compare(0, stem.size(), stem) == 0 && ends_with_textgrid(name))
      found.push_back(d.path().string());
  }
  // A directory lists its files in no fixed order; sorting makes the choice among several
  // spellings the same each time.
  std::sort(found.begin(), found.end());
  return found.empty() ? want.string() : found.front();
}

// Writes only the list that belongs to the tier's kind, under the same keys that grid_of reads
// back.
json tier_json(const textgrid::Tier& t) {
  json j = {{"name", t.name},
            {"kind", t.kind == textgrid::TierKind::interval ? "interval" : "point"},
            {"xmin", t.xmin},
            {"xmax", t.xmax}};
  if (t.kind == textgrid::TierKind::interval) {
    json list = json::array();
    for (const textgrid::Interval& i : t.intervals) list.push_back({{"xmin", i.xmin}, {"xmax", i.xmax}, {"text", i.text}});
    j["intervals"] = std::move(list);
  } else {
    json list = json::array();
    for (const textgrid::Point& p : t.points) list.push_back({{"time", p.time}, {"mark", p.mark}});
    j["points"] = std::move(list);
  }
  return j;
}

json layout_json(const textgrid::Layout& l) {
  return {{"form", textgrid::name(l.form)},
          {"encoding", textgrid::name(l.encoding)},
          {"newline", l.newline == textgrid::Newline::lf ? "\n" : "\r\n"}};
}

// The page's TextGrid. Throws std::invalid_argument (or json's own errors) for what is not one.
textgrid::TextGrid grid_of(const json& j) {
  textgrid::TextGrid g;
  g.xmin = j.at("xmin").get<double>();
  g.xmax = j.at("xmax").get<double>();
  for (const json& t : j.at("tiers")) {
    textgrid::Tier tier;
    tier.name = t.at("name").get<std::string>();
    const std::string kind = t.at("kind").get<std::string>();
    tier.xmin = t.at("xmin").get<double>();
    tier.xmax = t.at("xmax").get<double>();
    // An interval tier keeps the kind a new Tier starts with; only the point branch sets it.
    if (kind == "interval") {
      for (const json& i : t.at("intervals"))
        tier.intervals.push_back({i.at("xmin").get<double>(), i.at("xmax").get<double>(), i.at("text").get<std::string>()});
    } else if (kind == "point") {
      tier.kind = textgrid::TierKind::point;
      for (const json& p : t.at("points")) tier.points.push_back({p.at("time").get<double>(), p.at("mark").get<std::string>()});
    } else {
      throw std::invalid_argument("a tier's kind is interval or point, not \"" + kind + "\"");
    }
    g.tiers.push_back(std::move(tier));
  }
  return g;
}

// Looks at tier names, interval texts and point marks; a single byte of 0x80 or more in one of
// them is enough for false.
bool all_ascii(const textgrid::TextGrid& g) {
  auto ascii = [](const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  for (const textgrid::Tier& t : g.tiers) {
    if (!ascii(t.name)) return false;
    for (const textgrid::Interval& i : t.intervals)
      if (!ascii(i.text)) return false;
    for (const textgrid::Point& p : t.points)
      if (!ascii(p.mark)) return false;
  }
  return true;
}

// A stamp's check and the save it lets through are one step for this server's requests.
std::mutex& save_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

// The file named in the record comes first, then the place beside the recording. The path returned
// need not exist yet; an empty one comes with *why filled in.
std::string textgrid_place(const Catalogue& cat, std::size_t n, std::string* why) {
  const Entry& e = cat.entries().at(n);
  std::string path = analysed_textgrid(cat, e);
  if (path.empty()) {
    if (e.source.empty()) {
      *why = "the recording is not there, so neither is a place for its TextGrid" +
             (e.source_note.empty() ? std::string() : " (" + e.source_note + ")");
      return {};
    }
    path = beside(e.source);
  }
  // The record may name a file of another sort, such as "notes.txt"; stopping here keeps a save
  // from overwriting it.
  if (!ends_with_textgrid(fs::path(path).filename().string())) {
    *why = "NAME.json names " + path + " as the TextGrid, which is not a .TextGrid file: it is not written";
    return {};
  }
  return path;
}

// Modification time, size and inode, as in "1700000000.5:120:77", meant only to be compared for
// equality. The inode shows a file swapped for another of the same size and time. Empty means stat
// failed, which callers take as no file.
std::string file_stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
         std::to_string(st.st_size) + ":" + std::to_string(st.st_ino);
}

// One character outside ASCII anywhere puts the whole new file in UTF-16BE; otherwise it is UTF-8.
textgrid::Layout new_textgrid_layout(const textgrid::TextGrid& grid) {
  textgrid::Layout l;
  l.form = textgrid::Form::long_text;
  l.encoding = all_ascii(grid) ? textgrid::Encoding::utf8 : textgrid::Encoding::utf16be;
  l.newline = textgrid::Newline::lf;
  return l;
}

// The prefix is 14 characters and up to nine digits may follow, the same limit as in entry_of:
// "/api/textgrid/12" passes, "/api/textgrid/12/stamp" does not.
bool takes_post(const std::string& path) {
  if (!path.starts_with("/api/textgrid/") || path.size() == 14 || path.size() > 23) return false;
  return std::all_of(path.begin() + 14, path.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The handlers hold cat by reference, so the catalogue must outlive the server.
void install_annotation_routes(httplib::Server& svr, Catalogue& cat, int port) {
  svr.Get(R"(/api/textgrid/(\d+))", [&cat](const httplib::Request& req, httplib::Response& res) {
    std::size_t n = 0;
    if (!entry_of(req, res, cat, &n)) return;
    std::string why;
    const std::string path = textgrid_place(cat, n, &why);
    json j = {{"path", path}, {"exists", false}, {"writable", !path.empty()}, {"why", why},
              {"stamp", ""},  {"layout", nullptr}, {"grid", nullptr},        {"warnings", json::array()}};
    if (!path.empty()) {
      std::lock_guard<std::mutex> lock(save_mutex());
      // Taken before the file is read: if another program writes in between, the page holds the
      // older stamp and its save is refused. The other way round, old content would carry a fresh
      // stamp.
      j["stamp"] = file_stamp(path);
      std::error_code ec;
      if (fs::exists(path, ec)) {
        j["exists"] = true;
        try {
          const textgrid::TextGrid g = textgrid::read(path);
          json tiers = json::array();
          for (const textgrid::Tier& t : g.tiers) tiers.push_back(tier_json(t));
          j["grid"] = {{"xmin", g.xmin}, {"xmax", g.xmax}, {"tiers", tiers}};
          j["layout"] = layout_json(g.layout);
          for (const textgrid::Warning& w : textgrid::check(g)) j["warnings"].push_back(textgrid::to_string(w));
        } catch (const std::exception& e) {
          // A file that cannot be read is not replaced by what the page would make of it.
          j["writable"] = false;
          j["why"] = e.what();
        }
      }
    }
    res.set_content(j.dump() + "\n", "application/json");
  });

  // Lets the page notice a change without the file being parsed; an empty stamp means no file or
  // no place for one.
  svr.Get(R"(/api/textgrid/(\d+)/stamp)", [&cat](const httplib::Request& req, httplib::Response& res) {
    std::size_t n = 0;
    if (!entry_of(req, res, cat, &n)) return;
    std::string why;
    const std::string path = textgrid_place(cat, n, &why);
    res.set_content(json{{"stamp", path.empty() ? "" : file_stamp(path)}}.dump() + "\n", "application/json");
  });

  svr.Post(R"(/api/textgrid/(\d+))", [&cat, port](const httplib::Request& req, httplib::Response& res) {
    // Only the page itself writes: a form or a script of another site makes the browser send
    // its own origin (or "null"), which is not the page's.
    if (const Refusal r = check_origin(req, port); r.status) return fail(res, r.status, r.message);
    std::size_t n = 0;
    if (!entry_of(req, res, cat, &n)) return;
    if (req.body.size() > kMaxTextGridPost)
      return fail(res, 413, "a TextGrid sent to be saved may be at most " + std::to_string(kMaxTextGridPost) + " bytes");
    std::string why;
    const std::string path = textgrid_place(cat, n, &why);
    if (path.empty()) return fail(res, 403, why);
    textgrid::TextGrid grid;
    std::string stamp;
    try {
      const json j = json::parse(req.body);
      stamp = j.at("stamp").get<std::string>();
      grid = grid_of(j);
    } catch (const std::exception& e) {
      return fail(res, 400, std::string("the TextGrid sent is not one: ") + e.what());
    }
    // The GET merely reports such warnings, but a save is refused for the first of them.
    const std::vector<textgrid::Warning> warnings = textgrid::check(grid);
    if (!warnings.empty())
      return fail(res, 400, "the TextGrid sent does not hold together: " + textgrid::to_string(warnings.front()));

    std::lock_guard<std::mutex> lock(save_mutex());
    // Two empty stamps are equal, which is how a new file gets made. An empty stamp sent for a
    // file that now exists is a conflict.
    const std::string now = file_stamp(path);
    if (now != stamp)
      return fail(res, 409,
                  now.empty() ? path + " is gone since the page read it; nothing was written"
                  : stamp.empty() ? path + " was made elsewhere since the page looked; nothing was written"
                                  : path + " changed since the page read it; nothing was written (reload it)");
    // The form and encoding the file was read in, or Praat's own for a new one.
    textgrid::Layout layout = new_textgrid_layout(grid);
    if (!now.empty()) {
      try {
        // Read again from disk under the lock, so an existing file keeps its own form, encoding
        // and line ends whatever the page sent.
        layout = textgrid::read(path).layout;
      } catch (const std::exception& e) {
        return fail(res, 409, std::string("the TextGrid there cannot be read, so it is not replaced: ") + e.what());
      }
    }
    try {
      textgrid::save(path, grid, layout);
    } catch (const std::invalid_argument& e) {  // what no TextGrid file can hold
      return fail(res, 400, std::string("the TextGrid sent is not one: ") + e.what());
    } catch (const std::exception& e) {
      return fail(res, 500, std::string("not saved: ") + e.what());
    }
    // The new stamp lets the page save again without reloading; it is taken while the lock is
    // still held.
    res.set_content(json{{"path", path},
                         {"stamp", file_stamp(path)},
                         {"layout", layout_json(layout)},
                         {"kept", now.empty() ? "" : path + "~"}}
                            .dump() +
                        "\n",
                    "application/json");
  });
}

}  // namespace speechkit::view
