#include "earmodel/frame_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "earmodel/errlog.h"

namespace earmodel::detail {

namespace {

void put_le_double(unsigned char* p, double v)
{
    uint64_t u;
    std::memcpy(&u, &v, 8);
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>(u >> (8 * i));
}

// Writes one frame of 40 values and raises the maximum; false when the file refuses it.
bool write_frame(std::FILE* f, const double* values, double* max)
{
    unsigned char b[8 * max_channels];
    for (int k = 0; k < max_channels; ++k) {
        put_le_double(b + 8 * k, values[k]);
        if (values[k] > *max)
            *max = values[k];
    }
    return std::fwrite(b, 8, max_channels, f) == static_cast<size_t>(max_channels) && std::fflush(f) == 0;
}

// curfr.am is rewritten in place rather than emptied first: an observer never finds it empty,
// and the file system is not made to flush it at every frame (as it does for a file truncated to
// nothing and written again).  The count only grows, so only the first write of a run, over what
// an earlier run left, has to cut the file to its new length.
bool write_progress(long frames, bool first)
{
    char s[32];
    int len = std::snprintf(s, sizeof s, "%ld\n", frames);
    int fd = ::open("curfr.am", O_WRONLY | O_CREAT, 0666);
    if (fd < 0)
        return false;
    bool ok = ::pwrite(fd, s, len, 0) == len && (!first || ::ftruncate(fd, len) == 0);
    return ::close(fd) == 0 && ok;
}

}  // namespace

frame_files::~frame_files()
{
    if (env_)
        std::fclose(env_);
    if (syn_)
        std::fclose(syn_);
}

int frame_files::open()
{
    env_ = std::fopen("out_env.am", "wb");
    if (!env_)
        return err_create_env;
    syn_ = std::fopen("out_syn.am", "wb");
    if (!syn_)
        return err_create_syn;
    return err_none;
}

int frame_files::frame(const double* env, const double* syn)
{
    ++frames_;
    if (!write_frame(env_, env, &env_max_))
        return err_write_env;
    if (!write_frame(syn_, syn, &syn_max_))
        return err_write_syn;
    if (!write_progress(frames_, frames_ == 1))
        return err_write_curfr;
    return err_none;
}

int frame_files::close()
{
    const bool closed_env = std::fclose(env_) == 0;
    const bool closed_syn = std::fclose(syn_) == 0;
    env_ = syn_ = nullptr;
    if (!closed_env)
        return err_write_env;
    if (!closed_syn)
        return err_write_syn;
    return err_none;
}

}  // namespace earmodel::detail
