// The portable form of prefetch_line, the one that compilers other than GCC on x86-64 and AArch64
// build: the build hides the architecture from this file. Asks for lines at a few addresses,
// none of them read, and must return.
#include "graph/prefetch.hpp"

int main() {
    int local = 0;
    static const char far_away[1 << 12] = {};
    kestrune::prefetch_line(&local);
    kestrune::prefetch_line(far_away + sizeof(far_away) - 1);
    kestrune::prefetch_line(nullptr);
    return local;
}
