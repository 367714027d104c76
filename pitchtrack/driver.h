// The pitchtrack program: reads its parameter file, checks every value and every output name
// before it creates anything, then feeds the input file through the tracker's core and writes
// each record to the text and binary outputs, keeping curfr.pch up to date and printing a dot
// per record.
#pragma once

#include <cstdio>
#include <string>

namespace pitchtrack {

// The binary output's name: text_name up to and including the first "." of its file-name
// part, followed by "pit"; empty when that part has no ".".
std::string binary_name_for(const std::string& text_name);

// The whole program; returns the exit status. Messages and dots go to `out`, warnings to `err`
// (standard output and standard error for the program itself).
int run_pitchtrack(int argc, char** argv, std::FILE* out, std::FILE* err);
int run_pitchtrack(int argc, char** argv);

}  // namespace pitchtrack
