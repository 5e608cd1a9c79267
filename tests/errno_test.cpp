// Every error number is described in the GNU C library's words, whichever C
// library the program was linked with: each is injected into the source's
// open with strace and the panic line compared with glibc's text, which
// this test (linked with glibc) reads at run time.

#include <cstring>
#include <string>

#include "harness.hpp"

namespace dravel_test {
namespace {

// The last number the kernel headers define today (EHWPOISON).
constexpr int last_errno = 133;

// glibc's description with its first letter lowered, or "unknown error N".
std::string expected_text(int err) {
  const char* desc = ::strerrordesc_np(err);
  if (desc == nullptr) return "unknown error " + std::to_string(err);
  std::string text = desc;
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

class ErrnoTest : public StraceTest {};

TEST_F(ErrnoTest, EveryNumberHasGlibcsWords) {
  write_file(path("src"), "bytes\n");
  const std::string src = path("src").string();
  for (int err = 1; err <= last_errno; ++err) {
    // Only the first open of the source fails, so that a program that
    // retries cannot loop for ever under the injection.
    const Outcome r =
        dravel({.args = {src, "dst"},
                .wrapper = strace_with({"open,openat:error=" + std::to_string(err) + ":when=1"},
                                       {path("src")})});
    const std::string want = ": " + expected_text(err) + "\n";
    EXPECT_EQ(r.status, 2) << "errno " << err;
    EXPECT_TRUE(r.err.starts_with("panic: ") && r.err.ends_with(src + want))
        << "errno " << err << ": got \"" << r.err << "\", want \"..." << src << want << "\"";
  }
}

}  // namespace
}  // namespace dravel_test
