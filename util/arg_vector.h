// Argument vectors as the command engines take them.
#pragma once

namespace vesk {

// The arguments before the vector's closing null pointer. Some callers count
// that pointer in argc (the library's own callers of the chown engine do); an
// engine that took it for an argument would read through it.
inline int countBeforeClosingNull(int argc, char* const* argv) {
    while (argc > 0 && !argv[argc - 1]) --argc;
    return argc;
}

}  // namespace vesk
