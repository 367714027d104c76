/*
 * Keeps a block of lines in place on a terminal by rewriting it over itself. shown_ holds what is
 * on screen, with the cursor left on the block's last line.
 */
#include "tools/amwatch/screen.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

namespace amwatch {

void Screen::draw(const std::vector<std::string>& lines) {
  if (lines == shown_) return;
  to_block_start();
  // Each line cleared before it is written; below the last, whatever an earlier, longer
  // block left.
  for (size_t i = 0; i < lines.size(); ++i)
    std::fprintf(stdout, "\033[K%s%s", lines[i].c_str(), i + 1 < lines.size() ? "\n" : "");
  std::fputs("\033[J", stdout);
  shown_ = lines;
  std::fflush(stdout);
}

void Screen::say(const std::string& line) {
  if (tty_ && !shown_.empty()) {
    to_block_start();
    std::fputs("\033[J", stdout);
  }
  std::fprintf(stdout, "%s\n", line.c_str());
  if (tty_ && !shown_.empty()) {
    // Emptying shown_ first matters: draw() would otherwise see equal lines and return, or move
    // the cursor up over the line just printed.
    std::vector<std::string> again;
    again.swap(shown_);
    draw(again);
  }
  std::fflush(stdout);
}

void Screen::to_block_start() {
  if (shown_.empty()) return;
  std::fputs("\r", stdout);
  // Counts one terminal row per line, so three lines move up two; a line that wraps would break
  // this.
  if (shown_.size() > 1) std::fprintf(stdout, "\033[%zuA", shown_.size() - 1);
}

int terminal_columns() {
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) return ws.ws_col;
  return 80;
}

std::string shorten_dots(const std::string& s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && s[j] == '.') ++j;
    // "a.....b" becomes "a...b"; runs of up to three dots stay.
    if (j - i > 3) {
      out += "...";
      i = j;
    } else {
      out += s[i++];
    }
  }
  return out;
}

}  // namespace amwatch
