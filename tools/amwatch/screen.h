// Drawing amwatch's progress: on a terminal one line per run, redrawn in place as one block,
// with the command's own output scrolling above it; elsewhere plain lines.
#pragma once
#include <string>
#include <vector>

namespace amwatch {

class Screen {
 public:
  Screen(bool tty, double every) : tty_(tty), every_(every) {}
  bool tty() const { return tty_; }
  double every() const { return every_; }  // seconds between plain lines

  // The progress block, redrawn only when it changed.
  void draw(const std::vector<std::string>& lines);
  // A line of text above the progress lines.
  void say(const std::string& line);
  void finish() { draw({}); }

 private:
  void to_block_start();
  bool tty_;
  double every_;
  std::vector<std::string> shown_;
};

// Columns of the terminal on standard output (80 when it does not say).
int terminal_columns();

// pitchtrack prints a dot per record; the bar already shows that, so a long run of dots
// is cut to three.
std::string shorten_dots(const std::string& s);

}  // namespace amwatch
