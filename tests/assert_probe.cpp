// Built exactly like dravel, with the same library-assertion hook, and made
// to index past the end of a std::span: it must stop with SIGABRT and one
// line naming the failed check, never read out of bounds.
//
// The hook is dravel's own: the probe compiles main.cpp itself, with its
// main renamed out of the way, so that what is tested is the code that
// ships, under the same macros.

#define main dravel_main
#include "../hack/dravel/main.cpp"
#undef main

// A frame larger than the guard page below the stack (64 KiB on arm64):
// built with stack-clash protection, it is entered a page at a time, and
// check-static.sh looks for that, dravel itself having no frame this large.
extern "C" [[gnu::noinline]] int large_frame(int n) {
  volatile char frame[256 * 1024];
  frame[n] = 1;
  return frame[n / 2];
}

int main(int argc, char* argv[]) {
  large_frame(argc);
  int values[2] = {};
  const std::span<int> view(values);
  // The index depends on argc so that the compiler cannot reject it.
  return view[static_cast<std::size_t>(argc) + 5] + (argv[0] == nullptr ? 1 : 0);
}
