// The error descriptions written in the program's source must be the GNU C
// library's: this reads the table in main.cpp and compares it with the
// glibc this check is built with, name by name, both ways. A text that
// differs, a name glibc describes that the table lacks, or one the table
// has that glibc does not describe fails the check, naming the error and
// giving the lines that would fix it. Where the C library here is not
// glibc 2.32 or later (strerrordesc_np) there is nothing to compare with:
// the check skips and says so.
//
// It reads the source rather than compiling it: the table is keyed by
// name, and the source is where a name and its words stand together.
// Whether the program prints those words is the black-box suite's test.
//
//   errno_table_check MAIN_CPP

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <string>

#ifdef __GLIBC__
#include <gnu/libc-version.h>
#if __GLIBC_PREREQ(2, 32)
#define HAVE_GLIBC_DESCRIPTIONS 1
#endif
#endif

#ifdef HAVE_GLIBC_DESCRIPTIONS
namespace {

struct Entry {
  std::string text;
  int line = 0;
};

// The entries between "constexpr Description descriptions[] = {" and the
// "};" that ends it, each "#ifdef NAME", "{NAME, "text"},", "#endif". Any
// other line in there is reported. The number of faults found, or -1 when
// there is no such table: the check must not pass by reading nothing.
int read_table(const char* path, std::map<std::string, Entry>& table) {
  std::ifstream in(path);
  if (!in) {
    std::printf("cannot read %s\n", path);
    return -1;
  }
  // The texts are plain ASCII, without quotes or backslashes.
  static const std::regex entry("    \\{(E[A-Z0-9]+), \"([^\"\\\\]*)\"\\},");
  static const std::regex guard("#ifdef (E[A-Z0-9]+)");
  bool inside = false;
  int faults = 0;
  std::string guarded;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (!inside) {
      inside = line == "constexpr Description descriptions[] = {";
      continue;
    }
    if (line == "};") break;
    std::smatch m;
    if (std::regex_match(line, m, guard)) {
      guarded = m[1].str();
    } else if (std::regex_match(line, m, entry)) {
      const std::string name = m[1].str();
      if (name != guarded) {
        std::printf("%s:%d: %s is not under #ifdef %s\n", path, number, name.c_str(), name.c_str());
        ++faults;
      }
      if (!table.emplace(name, Entry{m[2].str(), number}).second) {
        std::printf("%s:%d: %s is in the table twice\n", path, number, name.c_str());
        ++faults;
      }
    } else if (line != "#endif") {
      std::printf("%s:%d: not an entry of the table: %s\n", path, number, line.c_str());
      ++faults;
    }
  }
  if (table.empty()) {
    std::printf("%s: no table of descriptions (\"constexpr Description descriptions[]\")\n", path);
    return -1;
  }
  return faults;
}

}  // namespace
#endif

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: errno_table_check MAIN_CPP\n");
    return 2;
  }
#ifndef HAVE_GLIBC_DESCRIPTIONS
  // ctest reads this status as a skip (SKIP_RETURN_CODE).
  constexpr int skipped = 77;
  std::printf(
      "skipped: the C library here is not glibc 2.32 or later, whose words the table "
      "holds: nothing to compare with\n");
  return skipped;
#else
  std::map<std::string, Entry> table;
  int drifted = read_table(argv[1], table);
  if (drifted < 0) return 1;
  int described = 0;
  for (int n = 1; n < 4096; ++n) {
    const char* name = ::strerrorname_np(n);
    const char* desc = ::strerrordesc_np(n);
    if (name == nullptr || desc == nullptr) continue;
    ++described;
    const auto found = table.find(name);
    if (found == table.end()) {
      std::printf(
          "%s (%d here) is missing; glibc describes it:\n#ifdef %s\n    {%s, \"%s\"},\n"
          "#endif\n",
          name, n, name, name, desc);
      ++drifted;
    } else {
      if (found->second.text != desc)
        std::printf("%s:%d: %s (%d here) says \"%s\", glibc \"%s\"\n", argv[1], found->second.line,
                    name, n, found->second.text.c_str(), desc);
      drifted += found->second.text != desc ? 1 : 0;
      table.erase(found);
    }
  }
  for (const auto& [name, entry] : table)
    std::printf("%s:%d: %s is described here, but glibc describes no error of that name\n", argv[1],
                entry.line, name.c_str());
  drifted += static_cast<int>(table.size());
  if (drifted != 0) {
    std::printf("the error table differs from this glibc's (%s) in %d places\n",
                ::gnu_get_libc_version(), drifted);
    return 1;
  }
  std::printf("all %d error descriptions are this glibc's (%s)\n", described,
              ::gnu_get_libc_version());
  return 0;
#endif
}
