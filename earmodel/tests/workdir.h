// Test helpers: a scratch directory to run in, and small file utilities.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Creates a fresh directory and makes it the current one; goes back and removes it at the end.
class work_dir {
public:
    work_dir();
    ~work_dir();
    const std::string& path() const { return path_; }

private:
    std::string path_, old_;
};

void write_file(const std::string& name, const std::string& bytes);
std::string read_file(const std::string& name);   // empty when missing
bool file_exists(const std::string& name);

std::string shipped_coeff();                 // text of earmodel/data/coeff.dat
std::vector<int16_t> example_speech();       // examples/speech16k.raw
std::string samples_bytes(const std::vector<int16_t>& s);   // little-endian

// Lays out a run: input.am, am.par ("<ns>\n<ms>\n") and coeff.dat (shipped unless given).
void setup_run(const std::vector<int16_t>& input, const std::string& par, const std::string& coeff = shipped_coeff());

std::vector<double> doubles_of(const std::string& bytes);   // little-endian doubles
