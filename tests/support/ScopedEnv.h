// Sets (or, with a null value, removes) an environment variable for the life of the object and
// puts the old state back afterwards:
//
//   plxtest::ScopedEnv crc("RZV_CRC_ON", "1");
#pragma once

#include <optional>
#include <string>

namespace plxtest {

// Sets or removes a variable of the process environment (on Windows an empty value removes it).
void setEnvironmentVariable(const char* name, const char* value);
void removeEnvironmentVariable(const char* name);

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

} // namespace plxtest
