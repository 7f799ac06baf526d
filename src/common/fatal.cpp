#include "common/fatal.h"

#include <cstdio>
#include <cstdlib>

bool debug_output = false;

void fatal_error(const char* message)
{
    std::fprintf(stderr, "\nError: %s\n", message);
    std::exit(1);
}

void fatal_system_error()
{
    std::perror("\nError");
    std::exit(1);
}
