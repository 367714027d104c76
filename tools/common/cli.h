// What the tools' command lines share: CLI11 reads the words and writes the help from the
// options as they are declared. The usage lines at the top are the tool's own, since they say
// how the words go together (a file, a command after "--"); the tool's description follows.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <utility>

namespace amtools {

class ToolHelp : public CLI::Formatter {
 public:
  explicit ToolHelp(std::string usage) : usage_(std::move(usage)) { column_width(24); }

  std::string make_description(const CLI::App*) const override { return {}; }
  std::string make_usage(const CLI::App* app, std::string) const override {
    return usage_ + "\n" + app->get_description() + "\n";
  }
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    std::string s = CLI::Formatter::make_help(app, std::move(name), mode);
    while (s.size() > 1 && s.back() == '\n' && s[s.size() - 2] == '\n') s.pop_back();  // no blank line last
    return s;
  }

 private:
  std::string usage_;
};

}  // namespace amtools
