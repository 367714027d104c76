// Runs one of the tools as a user would, for the tools' tests: the command line, then its
// exit status and everything it printed on standard output and standard error.
#pragma once
#include <stdlib.h>  // mkdtemp
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace amtools_test {

struct Result {
  int status;  // the exit status, as the shell reports it (128 + n after signal n)
  std::string output;
};

// A shell command line, with standard error joined to standard output.
inline Result run_shell(const std::string& cmd) {
  Result r{};
  FILE* p = popen(("{ " + cmd + " ; } 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) r.output.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The tool's path in the build.
inline std::string tool_path(const std::string& tool) { return std::string(KIT_BIN_DIR) + "/" + tool; }

inline Result run_tool(const std::string& tool, const std::string& args) {
  return run_shell(tool_path(tool) + " " + args);
}

// A scratch folder of the test's own, removed with everything in it at the end.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "amtools_test_XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

}  // namespace amtools_test
