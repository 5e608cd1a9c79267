// What a failed bounds check of the C++ library does in this program.
//
// The program is built with _GLIBCXX_ASSERTIONS, so std::span and friends
// check their indices. A failed check calls std::__glibcxx_assert_fail,
// which the C++ library would define out of line, reporting through stdio
// and its demangler; the program links no C++ library, so it defines the
// hook itself: one line on standard error, then abort(). Nothing is
// allocated or buffered, so it works whatever state the program is in, and
// nothing of the C++ library is called, so it cannot fail a check itself.

#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

iovec piece(const char* text) {
  return {const_cast<char*>(text), std::strlen(text)};  // NOLINT(*-const-cast)
}

}  // namespace

// Declared, noreturn, by the library's configuration header; defining it is
// what the library leaves to a program that does not link it.
namespace std {  // NOLINT(cert-dcl58-cpp)

void __glibcxx_assert_fail(const char* file, int line, const char* function,
                           const char* condition) noexcept {
  char number[16];
  char* start = number + sizeof number;
  unsigned n = line < 0 ? 0U : static_cast<unsigned>(line);
  do {
    *--start = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  iovec parts[] = {piece("dravel: "),
                   piece(file),
                   piece(":"),
                   {start, static_cast<std::size_t>(number + sizeof number - start)},
                   piece(": "),
                   piece(function != nullptr ? function : "?"),
                   piece(": assertion '"),
                   piece(condition),
                   piece("' failed\n")};
  // The line is a courtesy: whether or not it is written, the program stops.
  if (::writev(STDERR_FILENO, parts, sizeof parts / sizeof parts[0]) < 0) std::abort();
  std::abort();
}

}  // namespace std
