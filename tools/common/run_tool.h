// Runs one of the tools as a user would, for the tools' tests: the command line, then its
// exit status and everything it printed on standard output and standard error.
#pragma once
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace amtools_test {

struct Result {
  int status;
  std::string output;
};

inline Result run_tool(const std::string& tool, const std::string& args) {
  const std::string cmd = std::string(KIT_BIN_DIR) + "/" + tool + " " + args + " 2>&1";
  Result r{};
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) r.output.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace amtools_test
