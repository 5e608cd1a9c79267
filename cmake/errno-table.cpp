// Writes a C++ header holding the GNU C library's description of every
// error it names, so that the program prints the same words whichever C
// library it is linked with. Run on the build host, which must use glibc.
//
// The header keys each text by the error's name, not by the host's number
// for it: the target's own <errno.h> gives the numbers when the header is
// compiled, so a target that numbers its errors otherwise (powerpc's
// EDEADLOCK is 58, an alias of EDEADLK elsewhere) still gets the words
// glibc gives there. glibc describes a number by the name it knows it by;
// an alias that is a number of its own on some target (EDEADLOCK on
// powerpc) has no description there either, and is left out here too.
//
// The texts are one string with NULs between them and the table is of
// offsets: no pointers, so nothing to relocate at start-up, and the table
// is built by the compiler, so nothing runs before main either.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Far past the last number glibc describes.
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
  std::string texts = "  \"\\0\"\n";  // offset 0 is the empty string: no description
  std::string named;
  std::size_t size = 1;
  for (int n = 1; n < probe_limit; ++n) {
    const char* desc = ::strerrordesc_np(n);
    const char* name = ::strerrorname_np(n);
    if (desc == nullptr || name == nullptr) continue;
    named += std::string("#ifdef ") + name + "\n  {" + name + ", " + std::to_string(size) +
             "},\n#endif\n";
    texts += "  " + literal(desc) + "\n";
    size += std::strlen(desc) + 1;
  }
  if (named.empty()) {
    std::fputs("errno-table: this C library describes no error number\n", stderr);
    return 1;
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
      "inline constexpr char texts[] =\n%s  ;\n\n"
      "struct Named {\n"
      "  int number;            // the target's, from its <errno.h>\n"
      "  unsigned short text;  // offset into texts\n"
      "};\n\n"
      "// Each error glibc describes, by name; a name the target lacks is left\n"
      "// out. Only read while compiling.\n"
      "inline constexpr Named named[] = {\n%s};\n\n",
      texts.c_str(), named.c_str());
  std::printf(
      "// Numbers below this are looked up in a table of offsets; the few\n"
      "// above it (MIPS numbers EDQUOT 1133) in a list, so that one far\n"
      "// number does not cost a table a thousand entries long.\n"
      "inline constexpr int dense_limit = 256;\n\n"
      "constexpr int end_of_dense() {\n"
      "  int last = 0;\n"
      "  for (const Named& n : named)\n"
      "    if (n.number < dense_limit && n.number > last) last = n.number;\n"
      "  return last + 1;\n"
      "}\n\n"
      "constexpr int far_count() {\n"
      "  int count = 0;\n"
      "  for (const Named& n : named) count += n.number >= dense_limit ? 1 : 0;\n"
      "  return count;\n"
      "}\n\n"
      "// Two described names that are one number on the target would give\n"
      "// that number two texts: such a target fails here.\n"
      "constexpr bool numbers_distinct() {\n"
      "  for (const Named& a : named)\n"
      "    for (const Named& b : named)\n"
      "      if (&a != &b && a.number == b.number) return false;\n"
      "  return true;\n"
      "}\n"
      "static_assert(numbers_distinct(), \"two described errors share a number here\");\n\n"
      "struct Offsets {\n"
      "  unsigned short at[end_of_dense()];\n"
      "  Named far[far_count() + 1];  // ends with {0, 0}\n"
      "};\n\n"
      "// Offsets by the target's numbers, 0 for a number without a text.\n"
      "inline constexpr Offsets offsets = [] {\n"
      "  Offsets table{};\n"
      "  int far = 0;\n"
      "  for (const Named& n : named) {\n"
      "    if (n.number < dense_limit)\n"
      "      table.at[n.number] = n.text;\n"
      "    else\n"
      "      table.far[far++] = n;\n"
      "  }\n"
      "  return table;\n"
      "}();\n\n"
      "}  // namespace errno_table\n\n"
      "// glibc's description of err, or nullptr for a number it does not\n"
      "// describe.\n"
      "inline const char* errno_description(int err) {\n"
      "  if (err <= 0) return nullptr;\n"
      "  unsigned short at = 0;\n"
      "  if (err < errno_table::end_of_dense()) {\n"
      "    at = errno_table::offsets.at[err];\n"
      "  } else {\n"
      "    for (const errno_table::Named* n = errno_table::offsets.far; n->number != 0; ++n)\n"
      "      if (n->number == err) at = n->text;\n"
      "  }\n"
      "  return at == 0 ? nullptr : errno_table::texts + at;\n"
      "}\n");
  return std::ferror(stdout) ? 1 : 0;
}
