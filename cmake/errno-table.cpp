// Writes a C++ header holding the GNU C library's description of every
// error number, so that the program prints the same words whichever C
// library it is linked with. Run on the build host, which must use glibc.
//
// The texts are one string with NULs between them and the index is a table
// of offsets: no pointers, so nothing to relocate at start-up and nothing
// touched until an error is reported.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Far past the last number glibc describes; the table ends at that one.
constexpr int probe_limit = 4096;

// A C++ string literal for text (the descriptions are plain ASCII).
std::string literal(const char* text) {
  std::string out = "\"";
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '"' || *p == '\\') out += '\\';
    out += *p;
  }
  return out + "\\0\"";
}

}  // namespace

int main() {
  int last = 0;
  for (int n = 1; n < probe_limit; ++n) {
    if (::strerrordesc_np(n) != nullptr) last = n;
  }
  if (last == 0) {
    std::fputs("errno-table: this C library describes no error number\n", stderr);
    return 1;
  }

  std::string texts;
  std::vector<unsigned> offsets;
  std::size_t size = 1;  // offset 0 is the empty string: no description
  texts += "  \"\\0\"\n";
  for (int n = 0; n <= last; ++n) {
    const char* desc = n == 0 ? nullptr : ::strerrordesc_np(n);
    if (desc == nullptr) {
      offsets.push_back(0);
      continue;
    }
    offsets.push_back(static_cast<unsigned>(size));
    texts += "  " + literal(desc) + "\n";
    size += std::strlen(desc) + 1;
  }

  if (size > 0xffff) {
    std::fputs("errno-table: the texts outgrow 16-bit offsets\n", stderr);
    return 1;
  }

  std::printf(
      "// Generated at build time by cmake/errno-table.cpp from the GNU C\n"
      "// library's strerrordesc_np(). Do not edit.\n"
      "#pragma once\n\n"
      "#include <cerrno>\n\n"
      "namespace errno_table {\n\n"
      "// The numbers are the build host's. A target whose numbering differs\n"
      "// fails here rather than printing the wrong words.\n");
  for (int n = 1; n <= last; ++n) {
    const char* name = ::strerrorname_np(n);
    if (name == nullptr) continue;
    std::printf("#ifdef %s\nstatic_assert(%s == %d);\n#endif\n", name, name, n);
  }
  std::printf("\ninline constexpr char texts[] =\n%s  ;\n\n", texts.c_str());
  std::printf("inline constexpr unsigned short offsets[%d] = {", last + 1);
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    std::printf("%s%u,", i % 12 == 0 ? "\n  " : " ", offsets[i]);
  }
  std::printf(
      "\n};\n\n"
      "}  // namespace errno_table\n\n"
      "// glibc's description of err, or nullptr for a number it does not\n"
      "// describe.\n"
      "inline const char* errno_description(int err) {\n"
      "  if (err <= 0 || err >= static_cast<int>(sizeof errno_table::offsets /\n"
      "                                          sizeof errno_table::offsets[0]))\n"
      "    return nullptr;\n"
      "  const unsigned short at = errno_table::offsets[err];\n"
      "  return at == 0 ? nullptr : errno_table::texts + at;\n"
      "}\n");
  return std::ferror(stdout) ? 1 : 0;
}
