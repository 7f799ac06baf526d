/*
 * Compares device and inode numbers, so a hard link or another spelling of the path still counts
 * as the same file.
 */
#include "app/same_file.h"

#include <sys/stat.h>
#include <unistd.h>

bool overwrites_open_file(const char* path, std::FILE* stream)
{
    struct stat output_status;
    struct stat stream_status;
    const int found = path == nullptr ? fstat(STDOUT_FILENO, &output_status)
                                      : stat(path, &output_status);
    // A path that does not exist yet fails stat and gives false.
    return found == 0 && fstat(fileno(stream), &stream_status) == 0
           && (S_ISREG(stream_status.st_mode) || S_ISBLK(stream_status.st_mode))
           && output_status.st_dev == stream_status.st_dev
           && output_status.st_ino == stream_status.st_ino;
}
