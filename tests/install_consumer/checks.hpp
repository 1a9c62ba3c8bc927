// A pass/fail tally for the installed-package programs: each check prints
// its outcome, and finish() prints the closing count and the exit status.
#pragma once

#include <cstdio>

namespace consumer {

inline int failures = 0, checks = 0;

inline void check(bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    ++checks;
    if (!ok) ++failures;
}

inline int finish() {
    std::printf("%d passed, %d failed\n", checks - failures, failures);
    return failures == 0 ? 0 : 1;
}

}  // namespace consumer
