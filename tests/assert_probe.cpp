// Built exactly like dravel, with the same library-assertion hook, and made
// to index past the end of a std::span: it must stop with SIGABRT and one
// line naming the failed check, never read out of bounds.

#include <span>

int main(int argc, char* argv[]) {
  int values[2] = {};
  const std::span<int> view(values);
  // The index depends on argc so that the compiler cannot reject it.
  return view[static_cast<std::size_t>(argc) + 5] + (argv[0] == nullptr ? 1 : 0);
}
