// Registration of the plx subcommands: each command lives in its own source and registers
// itself with a static PlxCommandRegistrar, so main.cpp never lists them.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <vector>

struct PlxCommandRegistrar {
    using AddFunction = void (*)(CLI::App& app);
    explicit PlxCommandRegistrar(AddFunction add) { all().push_back(add); }
    static std::vector<AddFunction>& all() {
        static std::vector<AddFunction> functions;
        return functions;
    }
};
