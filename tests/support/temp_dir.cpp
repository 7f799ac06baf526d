/*
 * Creates a uniquely named directory, builds paths in it by plain joining, and reads and writes
 * files in binary mode so that bytes stay as they are.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

temp_dir::temp_dir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "vellotap-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` must be writable and afterwards holds the
    // real path.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path = pattern;
}

temp_dir::~temp_dir()
{
    // The error_code overload does not throw on a failed removal; an exception leaving a
    // destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::string temp_dir::file(const std::string& name) const
{
    return path + "/" + name;
}

std::string temp_dir::write(const std::string& name, const std::string& bytes) const
{
    std::string target = file(name);
    std::ofstream stream(target, std::ios::binary);
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return target;
}

std::string read_file(const std::string& path)
{
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}
