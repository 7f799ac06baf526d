#pragma once

#include <string>

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes out of scope.
struct temp_dir {
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    // The path of `name` inside the directory.
    std::string file(const std::string& name) const;
    // Writes `bytes` to `name` inside the directory and returns its path.
    std::string write(const std::string& name, const std::string& bytes) const;

    std::string path;
};

// The whole content of a file, or an empty string when it cannot be read.
std::string read_file(const std::string& path);
