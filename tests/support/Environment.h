#pragma once

// Sets an environment variable for the library to read, the same way on
// both platforms; an empty value removes it.

#include <stdlib.h>

#include <string>

namespace testsupport {

inline void SetVariable(const char* name, const std::string& value) {
#if defined(_WIN32)
    // _putenv_s removes a variable given an empty value.
    ::_putenv_s(name, value.c_str());
#else
    if (value.empty())
        ::unsetenv(name);
    else
        ::setenv(name, value.c_str(), 1);
#endif
}

}  // namespace testsupport
