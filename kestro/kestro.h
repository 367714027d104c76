// The recorder's main module: command line, sizing, the block handler, waiting, saving and
// shutdown. run() is the whole program; getparameters() is also reached by the fuzz target.
#pragma once
#include <cstdint>
#include <string>

namespace kestro {

// 1 and time, rate and name filled if the three arguments are valid, else 0.
int getparameters(int argc, char** argv, float* t, std::uint16_t* r, std::string* fname);
int run(int argc, char** argv);

}  // namespace kestro
