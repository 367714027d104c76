/*
 * Runs a test inside a throwaway current directory and converts samples and doubles to and from
 * bytes. Relative names in write_file and read_file resolve against that directory while a
 * work_dir lives, so setup_run should come after its construction. Shipped data is found through
 * KIT_SOURCE_DIR instead.
 */
#include "earmodel/tests/workdir.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

work_dir::work_dir()
{
    old_ = fs::current_path().string();
    std::string tmpl = (fs::temp_directory_path() / "earmodel-test-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
    fs::current_path(path_);
}

work_dir::~work_dir()
{
    // Step out before deleting; the error code keeps both calls from throwing in a destructor.
    std::error_code ec;
    fs::current_path(old_, ec);
    fs::remove_all(path_, ec);
}

void write_file(const std::string& name, const std::string& bytes)
{
    std::ofstream f(name, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::string& name)
{
    std::ifstream f(name, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// symlink_status doesn't follow links, so a dangling link counts as existing.
bool file_exists(const std::string& name) { return fs::exists(fs::symlink_status(name)); }

std::string shipped_coeff() { return read_file(std::string(KIT_SOURCE_DIR) + "/earmodel/data/coeff.dat"); }

std::vector<int16_t> example_speech()
{
    std::string b = read_file(std::string(KIT_SOURCE_DIR) + "/examples/speech16k.raw");
    std::vector<int16_t> s(b.size() / 2);
    // Unsigned bytes prevent sign extension: 0x34, 0xFF gives 0xFF34, which is -204. An odd last
    // byte is dropped.
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<int16_t>(static_cast<unsigned char>(b[2 * i]) | (static_cast<unsigned char>(b[2 * i + 1]) << 8));
    return s;
}

std::string samples_bytes(const std::vector<int16_t>& s)
{
    std::string b(2 * s.size(), '\0');
    for (size_t i = 0; i < s.size(); ++i) {
        uint16_t u = static_cast<uint16_t>(s[i]);
        b[2 * i] = static_cast<char>(u & 0xff);
        b[2 * i + 1] = static_cast<char>(u >> 8);
    }
    return b;
}

void setup_run(const std::vector<int16_t>& input, const std::string& par, const std::string& coeff)
{
    write_file("input.am", samples_bytes(input));
    write_file("am.par", par);
    write_file("coeff.dat", coeff);
}

std::vector<double> doubles_of(const std::string& bytes)
{
    std::vector<double> v(bytes.size() / 8);
    for (size_t i = 0; i < v.size(); ++i) {
        uint64_t u = 0;
        // Starts at the most significant byte, so host byte order doesn't matter; 1.0 ends in F0
        // 3F.
        for (int k = 7; k >= 0; --k)
            u = (u << 8) | static_cast<unsigned char>(bytes[8 * i + k]);
        std::memcpy(&v[i], &u, 8);
    }
    return v;
}
