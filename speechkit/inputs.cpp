/*
 * Expands the given paths and list files into one sorted list of inputs, each with the stem its
 * outputs will use. Folders are searched recursively for known suffixes, while a path that is no
 * folder becomes one entry whatever its suffix. Trouble with a path is stored in an entry's error
 * and the rest go on, but a list that cannot be opened throws. Sharding picks from a finished list
 * by position.
 */
#include "speechkit/inputs.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

namespace speechkit {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The output name of a file found inside a folder: its path below the folder, suffix dropped.
std::string stem_below(const fs::path& folder, const fs::path& file) {
  // For the folder in, the file in/a/x.wav gives a/x, so files of one name in different subfolders
  // keep separate outputs.
  fs::path rel = file.lexically_relative(folder);
  return (rel.parent_path() / rel.stem()).generic_string();
}

void add_path(const std::string& given, std::vector<Input>& out) {
  std::error_code ec;
  fs::file_status st = fs::status(given, ec);
  if (fs::is_directory(st)) {
    fs::path folder(given);
    auto options = fs::directory_options::skip_permission_denied;
    fs::recursive_directory_iterator it(folder, options, ec), end;
    if (ec) {
      out.push_back({given, fs::path(given).filename().string(), "cannot read folder: " + ec.message()});
      return;
    }
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      if (!it->is_regular_file(ec) || !is_sound_file_name(it->path().filename().string())) continue;
      out.push_back({it->path().string(), stem_below(folder, it->path()), ""});
    }
    // A search that stopped half-way must not pass for a folder with fewer files.
    if (ec)
      out.push_back({given, fs::path(given).filename().string(), "folder search stopped: " + ec.message()});
    return;
  }
  Input in{given, fs::path(given).stem().string(), ""};
  if (!fs::exists(st))
    in.error = "no such file";
  else if (!fs::is_regular_file(st))
    in.error = "not a regular file";
  out.push_back(in);
}

}  // namespace

bool is_sound_file_name(const std::string& name) {
  static const char* const suffixes[] = {".wav", ".wave", ".flac", ".aif", ".aiff", ".aifc",
                                         ".ogg", ".oga",  ".opus", ".mp3", ".au",   ".snd",
                                         ".caf", ".w64",  ".rf64", ".voc"};
  std::string ext = lower(fs::path(name).extension().string());
  return std::any_of(std::begin(suffixes), std::end(suffixes), [&](const char* s) { return ext == s; });
}

std::vector<Input> collect_inputs(const InputArgs& args) {
  std::vector<Input> found;
  for (const std::string& p : args.paths) add_path(p, found);
  for (const std::string& list : args.lists) {
    std::ifstream in(list);
    if (!in) throw std::runtime_error("cannot read the list " + list);
    std::string line;
    while (std::getline(in, line)) {
      // A list with CR LF line ends would otherwise carry the CR into the path.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      add_path(line, found);
    }
  }
  // unique removes only neighbours, so sorting must come first; the order also settles who keeps a
  // shared name below.
  std::sort(found.begin(), found.end(), [](const Input& a, const Input& b) { return a.path < b.path; });
  found.erase(std::unique(found.begin(), found.end(),
                          [](const Input& a, const Input& b) { return a.path == b.path; }),
              found.end());
  // Two inputs that would write the same outputs: the first in order keeps the name.
  std::map<std::string, std::string> owner;
  for (Input& in : found) {
    // Failed entries claim no name. Given x.flac and x.wav, x.flac sorts first and keeps x, and
    // x.wav gets the error.
    if (!in.error.empty()) continue;
    auto [it, fresh] = owner.emplace(in.stem, in.path);
    if (!fresh) in.error = "output name " + in.stem + " is already used by " + it->second;
  }
  return found;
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
