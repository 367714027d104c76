#include "speechkit/inputs.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>

#include "speechkit/files.h"

namespace speechkit {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

fs::path absolute_real(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return p;
  fs::path real = fs::weakly_canonical(abs, ec);
  return ec || real.empty() ? abs.lexically_normal() : real;
}

// Where a path given leads, through real folders: the real path of the folder that holds it,
// then its own name as given (a link given by name keeps its name). A path ending in "." or
// "..", or a root, is resolved whole.
fs::path place_of(const std::string& given) {
  std::string s = given;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  const fs::path p(s);
  const fs::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return absolute_real(p);
  return absolute_real(p.parent_path().empty() ? fs::path(".") : p.parent_path()) / name;
}

// The deepest folder that holds all of these absolute paths.
fs::path common_folder(const std::vector<fs::path>& paths) {
  fs::path common = paths.front();
  for (const fs::path& p : paths) {
    fs::path shared;
    for (auto a = common.begin(), b = p.begin(); a != common.end() && b != p.end() && *a == *b; ++a, ++b)
      shared /= *a;
    common = shared;
  }
  return common;
}

struct Found {
  Input in;
  fs::path name;  // below the root, with its suffix
  std::optional<FileState> state;
};

bool hidden(const fs::path& p) {
  const std::string n = p.filename().string();
  return !n.empty() && n[0] == '.';
}

void add_path(const std::string& given, const fs::path& root, std::vector<Found>& out, PassedOver& passed) {
  const fs::path place = place_of(given);
  std::error_code ec;
  fs::file_status st = fs::status(given, ec);
  if (fs::is_directory(st)) {
    fs::path folder(given);
    auto options = fs::directory_options::skip_permission_denied;
    fs::recursive_directory_iterator it(folder, options, ec), end;
    if (ec) {
      out.push_back({{given, "", "cannot read folder: " + ec.message(), place.string(), "", "", "", ""}, {}, {}});
      return;
    }
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      if (hidden(it->path())) {
        if (passed.count++ == 0 || it->path().string() < passed.first) passed.first = it->path().string();
        if (it->is_directory(ec)) it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file(ec) || !is_sound_file_name(it->path().filename().string())) continue;
      const fs::path file_place = place / it->path().lexically_relative(folder);
      out.push_back({{it->path().string(), "", "", file_place.string(), "", "", "", ""},
                     file_place.lexically_relative(root),
                     file_state(it->path().string())});
    }
    // A search that stopped half-way must not pass for a folder with fewer files.
    if (ec)
      out.push_back({{given, "", "folder search stopped: " + ec.message(), place.string(), "", "", "", ""}, {}, {}});
    return;
  }
  Found f{{given, "", "", place.string(), "", "", "", ""}, place.lexically_relative(root), file_state(given)};
  if (!fs::exists(st))
    f.in.error = "no such file";
  else if (!fs::is_regular_file(st))
    f.in.error = "not a regular file";
  out.push_back(f);
}

std::string without_suffix(const fs::path& name) { return (name.parent_path() / name.stem()).generic_string(); }

// Each input's name without its suffix, but where two would meet, both keep theirs (again,
// until no two meet: "a.wav" kept whole may meet the stem of "a.wav.flac").
void choose_names(std::vector<Found>& found) {
  std::vector<bool> whole(found.size(), false);
  for (bool again = true; again;) {
    again = false;
    std::map<std::string, std::vector<std::size_t>> by_name;
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (!found[i].in.error.empty()) continue;
      found[i].in.stem = whole[i] ? found[i].name.generic_string() : without_suffix(found[i].name);
      by_name[found[i].in.stem].push_back(i);
    }
    for (const auto& [name, users] : by_name)
      if (users.size() > 1)
        for (std::size_t i : users)
          if (!whole[i]) whole[i] = again = true;
  }
  // Whole names of distinct files differ; should two still meet, the later is not analysed
  // rather than write over the other's outputs.
  std::map<std::string, std::string> owner;
  for (Found& f : found) {
    if (f.in.error.empty()) {
      auto [it, fresh] = owner.emplace(f.in.stem, f.in.path);
      if (!fresh) f.in.error = "output name " + f.in.stem + " is already used by " + it->second;
    }
    // An input that is not analysed has no outputs, so no name.
    if (!f.in.error.empty()) f.in.stem.clear();
  }
}

}  // namespace

bool is_sound_file_name(const std::string& name) {
  static const char* const suffixes[] = {".wav", ".wave", ".flac", ".aif", ".aiff", ".aifc",
                                         ".ogg", ".oga",  ".opus", ".mp3", ".au",   ".snd",
                                         ".caf", ".w64",  ".rf64", ".voc"};
  std::string ext = lower(fs::path(name).extension().string());
  return std::any_of(std::begin(suffixes), std::end(suffixes), [&](const char* s) { return ext == s; });
}

std::vector<Input> collect_inputs(const InputArgs& args, PassedOver* passed) {
  std::vector<std::string> given = args.paths;
  for (const std::string& list : args.lists) {
    std::ifstream in(list);
    if (!in) throw std::runtime_error("cannot read the list " + list);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      given.push_back(line);
    }
  }
  // The root: a folder given alone (however spelt, however often), else the common folder of
  // everything given.
  std::vector<fs::path> places, folders_above;
  for (const std::string& g : given) places.push_back(place_of(g));
  std::vector<fs::path> distinct = places;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  fs::path root;
  std::error_code ec;
  if (distinct.size() == 1 && fs::is_directory(given.front(), ec))
    root = distinct.front();
  else if (!distinct.empty()) {
    for (const fs::path& p : distinct) folders_above.push_back(p.parent_path());
    root = common_folder(folders_above);
  }

  PassedOver skipped;
  std::vector<Found> found;
  for (const std::string& g : given) add_path(g, root, found, skipped);
  if (passed) *passed = skipped;

  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.in.path < b.in.path; });
  // Each file once: the same path twice, or the same file (device and inode) by another path.
  std::vector<Found> once;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> seen;
  for (Found& f : found) {
    if (!once.empty() && once.back().in.path == f.in.path) continue;
    if (f.state && f.in.error.empty() && !seen.emplace(std::pair{f.state->device, f.state->inode}, once.size()).second)
      continue;
    once.push_back(std::move(f));
  }
  choose_names(once);
  std::vector<Input> out;
  for (Found& f : once) {
    if (f.in.error.empty()) f.in.below_root = f.name.generic_string();
    out.push_back(std::move(f.in));
  }
  return out;
}

void find_textgrids(std::vector<Input>& inputs, const std::string& textgrids_dir) {
  // Folder -> (the name without its suffix -> the TextGrids of that name, by name).
  std::map<std::string, std::map<std::string, std::vector<std::string>>> folders;
  auto textgrids_in = [&](const fs::path& folder) -> const std::map<std::string, std::vector<std::string>>& {
    const std::string key = folder.empty() ? "." : folder.string();
    auto [it, fresh] = folders.try_emplace(key);
    if (!fresh) return it->second;
    std::error_code ec;
    for (fs::directory_iterator d(key, ec), end; !ec && d != end; d.increment(ec)) {
      const fs::path name = d->path().filename();
      if (lower(name.extension().string()) != ".textgrid") continue;
      std::error_code ec2;
      if (!fs::is_regular_file(d->path(), ec2)) continue;
      it->second[name.stem().string()].push_back(name.string());
    }
    for (auto& [stem, names] : it->second)
      std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        // The spelling Praat writes first, then by name.
        const bool pa = fs::path(a).extension() == ".TextGrid", pb = fs::path(b).extension() == ".TextGrid";
        return pa != pb ? pa : a < b;
      });
    return it->second;
  };
  for (Input& in : inputs) {
    in.textgrid.clear();
    if (!in.error.empty()) continue;
    fs::path folder, stem;
    if (textgrids_dir.empty()) {
      folder = fs::path(in.path).parent_path();
      stem = fs::path(in.path).stem();
    } else {
      const fs::path below(in.below_root);
      folder = fs::path(textgrids_dir) / below.parent_path();
      stem = below.stem();
    }
    const auto& found = textgrids_in(folder);
    if (auto it = found.find(stem.string()); it != found.end()) in.textgrid = (folder / it->second.front()).string();
  }
}

void relate_to_outdir(std::vector<Input>& inputs, const std::string& outdir) {
  const fs::path from = absolute_real(outdir);
  for (Input& in : inputs) {
    in.from_outdir = in.place.empty() ? "" : fs::path(in.place).lexically_relative(from).generic_string();
    in.textgrid_from_outdir =
        in.textgrid.empty() ? "" : place_of(in.textgrid).lexically_relative(from).generic_string();
  }
}

std::vector<Input> shard_of(const std::vector<Input>& all, int k, int n) {
  std::vector<Input> out;
  // k counts from 0: 7 inputs with k 1 and n 3 give positions 1 and 4. n must be at least 1, or
  // the index would stand still. Shards 0 to n-1 cover each input once, provided they all start
  // from the same list.
  for (std::size_t i = static_cast<std::size_t>(k); i < all.size(); i += static_cast<std::size_t>(n))
    out.push_back(all[i]);
  return out;
}

}  // namespace speechkit
