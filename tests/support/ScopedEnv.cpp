#include "ScopedEnv.h"

#include <stdlib.h>

namespace plxtest {

namespace {

#ifdef _WIN32
// The C runtime's environment and the process's at once; an empty value removes the variable.
void setVariable(const char* name, const char* value) {
    ::_putenv_s(name, value);
}
void removeVariable(const char* name) {
    ::_putenv_s(name, "");
}
#else
void setVariable(const char* name, const char* value) {
    ::setenv(name, value, 1);
}
void removeVariable(const char* name) {
    ::unsetenv(name);
}
#endif

} // namespace

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name))
        old_ = old;
    if (value != nullptr)
        setVariable(name, value);
    else
        removeVariable(name);
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        setVariable(name_.c_str(), old_->c_str());
    else
        removeVariable(name_.c_str());
}

} // namespace plxtest
