/*
 * Turns the command line into options and takes file paths apart and back together. The parser
 * writes speed and style straight into the shared playback state, so a reset must come before it,
 * and returns the rest in Options. The file name it returns stays valid only as long as the
 * caller's cmdline buffer.
 */
#include "mavode/options.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mavode/mavode.h"
#include "win16/windows.h"

namespace mavode {

namespace {

std::string cut(const std::string& s, std::size_t n) { return s.size() > n ? s.substr(0, n) : s; }

}  // namespace

Options parse_command_line(const char* lpCmdLine, char (&cmdline)[kCommandLineBytes]) {
  Options o;
  std::strncpy(cmdline, lpCmdLine != nullptr ? lpCmdLine : "", kCommandLineBytes - 1);
  // strncpy adds no terminator when the text fills all 255 characters.
  cmdline[kCommandLineBytes - 1] = '\0';

  // Words are cut at the spaces between arguments; runs of them count as one.
  std::vector<char*> words;
  const int length = static_cast<int>(std::strlen(cmdline));
  for (int i = 0; i < length;) {
    // The copy keeps every position, so i indexes both strings; a null lpCmdLine gives length 0
    // and never gets here.
    if (cmdline[i] == ' ' && win16::IsArgumentBreak(lpCmdLine, i)) {
      cmdline[i++] = '\0';
      continue;
    }
    words.push_back(cmdline + i);
    while (i < length && !(cmdline[i] == ' ' && win16::IsArgumentBreak(lpCmdLine, i))) ++i;
  }

  for (std::size_t w = 0; w < words.size(); ++w) {
    const char* word = words[w];
    if (word[0] != '-') {
      o.infile_name = word;
      continue;
    }
    switch (word[1]) {
      case 'r':
      case 'R':
        if (w + 1 < words.size()) {
          const long long rate = std::strtoll(words[++w], nullptr, 10);
          // Keeps the low 16 bits: 70000 becomes 4464, and text without a number gives 0.
          speed = static_cast<std::uint16_t>(static_cast<unsigned long long>(rate) & 0xFFFF);
        }
        break;
      case 's':
      case 'S':
        style = kStyleSigned;
        break;
      case 'u':
      case 'U':
        style = kStyleMuLaw;
        break;
      case 'v':
      case 'V':
        o.local_verbose = 1;
        break;
      case '?':
        o.error_flag = 2;
        break;
      // A lone "-" also lands here, its second character being the terminator.
      default:
        o.error_flag = 1;
        break;
    }
  }
  return o;
}

PathParts split_path(const std::string& path) {
  PathParts p;
  const std::size_t slash = path.rfind('/');
  const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  p.dir = path.substr(0, name_at);
  const std::string rest = path.substr(name_at);
  // Searched after the last slash, so a dot in a folder name is ignored.
  const std::size_t dot = rest.rfind('.');
  if (dot == std::string::npos) {
    p.name = rest;
  } else {
    p.name = rest.substr(0, dot);
    p.ext = rest.substr(dot);
  }
  return p;
}

std::string join_path(const PathParts& p) { return p.drive + p.dir + p.name + p.ext; }

std::string short_name(const char* given) {
  // "/music/recording.aiff" becomes "/music/recordin.aif".
  PathParts p = split_path(cut(given, 79));
  p.drive = cut(p.drive, 2);
  p.dir = cut(p.dir, 65);
  p.name = cut(p.name, 8);
  p.ext = cut(p.ext, 4);
  return join_path(p);
}

}  // namespace mavode
