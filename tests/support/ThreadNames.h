// The number of this process's threads that carry a name: from /proc on Linux, from the threads'
// descriptions on Windows; -1 when the system does not list them.
#pragma once

#include <string>

namespace plxtest {

long threadsNamed(const std::string& name);

} // namespace plxtest
