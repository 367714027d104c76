// Message boxes and the help viewer, on the terminal. A box is one line group on standard
// error; the help viewer prints one section of a plain-text help file on standard output.
// Help file layout: a line "[keyword]" opens the section of that keyword; "[index]" is the
// index, shown for HELP_INDEX and for a keyword the file does not have.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <string>

#include "win16/windows.h"

namespace win16 {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads the answer to an OK/Cancel box from the terminal.
int ask_ok_cancel() {
  std::fputs("[OK/Cancel] ", stderr);
  std::fflush(stderr);
  char line[64];
  if (std::fgets(line, sizeof line, stdin) == nullptr) return IDCANCEL;
  std::string answer = lower(line);
  while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.back()))) answer.pop_back();
  if (answer.empty() || answer == "o" || answer == "ok" || answer == "y" || answer == "yes") return IDOK;
  return IDCANCEL;
}

bool print_section(const char* path, const std::string& key) {
  std::ifstream in(path);
  if (!in) return false;
  const std::string wanted = "[" + lower(key) + "]";
  std::string line, text;
  bool inside = false, found = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 1 && line.front() == '[' && line.back() == ']') {
      inside = lower(line) == wanted;
      found = found || inside;
      continue;
    }
    if (inside) text += line + "\n";
  }
  if (!found) return false;
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  return true;
}

}  // namespace

int MessageBox(HWND, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
  std::string box =
      std::string(lpCaption != nullptr ? lpCaption : "") + ": " + (lpText != nullptr ? lpText : "") + "\n";
  std::fputs(box.c_str(), stderr);
  std::fflush(stderr);
  if ((uType & 0x000F) == MB_OKCANCEL) return ::isatty(0) ? ask_ok_cancel() : IDCANCEL;
  return IDOK;
}

BOOL WinHelp(HWND, LPCSTR lpszHelp, UINT uCommand, DWORD_PTR dwData) {
  if (lpszHelp == nullptr) return FALSE;
  const char* key = uCommand == HELP_KEY ? reinterpret_cast<const char*>(dwData) : nullptr;
  if (key != nullptr && print_section(lpszHelp, key)) return TRUE;
  if (print_section(lpszHelp, "index")) return TRUE;
  std::string text = std::string("Cannot open the help file ") + lpszHelp + ".";
  MessageBox(nullptr, text.c_str(), "Help", MB_OK);
  return FALSE;
}

}  // namespace win16
