// The kernel copy refuses a FIFO as destination (copy_file_range copies
// between regular files only): read and write then move the whole stream,
// through many buffers, neither starting again nor skipping anything, also
// when the refusal comes after an interrupted try.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "harness.hpp"

namespace dravel_test {
namespace {

struct HandOverCase {
  const char* name;
  const char* injection;  // into copy_file_range, or nullptr
  friend void PrintTo(const HandOverCase& c, std::ostream* os) { *os << c.name; }
};

class HandOverTest : public StraceTest, public ::testing::WithParamInterface<HandOverCase> {};

TEST_P(HandOverTest, FifoReceivesEachSourceByteOnce) {
  // Many pipe-fulls, and an end that falls in no buffer's boundary.
  const std::string data = pattern_bytes(MiB + 12345, 21);
  write_file(path("src"), data);
  ASSERT_EQ(::mkfifo(path("out").c_str(), 0600), 0);
  Helper reader([&] { return drain_fifo(path("out"), path("received")); });

  // Only calls on the two files count and fail: a sanitized build's
  // runtime makes calls of its own.
  const char* injection = GetParam().injection;
  const Outcome r =
      dravel({.args = {"src", "out"},
              .wrapper = injection == nullptr ? std::vector<std::string>{}
                                              : strace_with({sys::copy_file_range(injection)},
                                                            {path("src"), path("out")})});

  EXPECT_EQ(reader.finish(std::chrono::seconds{5}), 0) << "the reader failed or never ended";
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, progress("src", "out") + "done.\n");
  const std::string received = read_file(path("received"));
  EXPECT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data) << "bytes repeated, lost or out of order";
}

INSTANTIATE_TEST_SUITE_P(MidStream, HandOverTest,
                         ::testing::Values(HandOverCase{"kernel_copy_refused", nullptr},
                                           HandOverCase{"kernel_copy_interrupted_then_refused",
                                                        "error=EINTR:when=1"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dravel_test
