// Prints the GNU C library's name and description of each error number,
// one line per number: "NUMBER NAME DESCRIPTION" separated by tabs, with
// "-" for a number glibc has no name for and nothing after the last tab
// for one it does not describe. Built for the processor under test, with
// that processor's glibc, so that its numbering is the one shown; the
// lines go one past the last number described.

#include <cstdio>
#include <cstring>

int main() {
  int last = 0;
  for (int n = 1; n < 4096; ++n) {
    if (::strerrordesc_np(n) != nullptr) last = n;
  }
  for (int n = 1; n <= last + 1; ++n) {
    const char* name = ::strerrorname_np(n);
    const char* desc = ::strerrordesc_np(n);
    std::printf("%d\t%s\t%s\n", n, name != nullptr ? name : "-", desc != nullptr ? desc : "");
  }
  return last > 0 && std::fflush(stdout) == 0 ? 0 : 1;
}
