/*
 * Changes one environment variable of the whole process and restores it when the object ends. Two
 * objects for the same name must end in reverse order of creation, or the older value is not the
 * one left behind.
 */
#include "ScopedEnv.h"

#include <stdlib.h>

namespace plxtest {

#ifdef _WIN32
// The C runtime's environment and the process's at once; an empty value removes the variable.
void setEnvironmentVariable(const char* name, const char* value) {
    ::_putenv_s(name, value);
}
void removeEnvironmentVariable(const char* name) {
    ::_putenv_s(name, "");
}
#else
void setEnvironmentVariable(const char* name, const char* value) {
    ::setenv(name, value, 1);
}
void removeEnvironmentVariable(const char* name) {
    ::unsetenv(name);
}
#endif

// The old value is copied before the change, because the change may invalidate the pointer from
// getenv.
ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name))
        old_ = old;
    if (value != nullptr)
        setEnvironmentVariable(name, value);
    else
        removeEnvironmentVariable(name);
}

// An empty old_ means the variable did not exist, which differs from one that existed with an
// empty value.
ScopedEnv::~ScopedEnv() {
    if (old_)
        setEnvironmentVariable(name_.c_str(), old_->c_str());
    else
        removeEnvironmentVariable(name_.c_str());
}

} // namespace plxtest
