// A copy method that stops working part way through hands over to the next
// one where it stopped. Into a FIFO the kernel moves at most a pipe's worth
// per sendfile call, so a sendfile made to fail on a later call leaves the
// copy in the middle of the stream; read and write must go on from there,
// neither starting again nor skipping anything. strace injects the failure.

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
  const char* injection;  // the sendfile call that fails, and how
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
  const Outcome r = dravel(
      {.args = {"src", "out"},
       .wrapper = strace_with({sys::sendfile(GetParam().injection)}, {path("src"), path("out")})});

  EXPECT_EQ(reader.finish(std::chrono::seconds{5}), 0) << "the reader failed or never ended";
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, progress("src", "out") + "done.\n");
  const std::string received = read_file(path("received"));
  EXPECT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data) << "bytes repeated, lost or out of order";
}

INSTANTIATE_TEST_SUITE_P(MidStream, HandOverTest,
                         ::testing::Values(
                             // Two pipe-fulls have gone through when sendfile gives up.
                             HandOverCase{"sendfile_unavailable", "error=EINVAL:when=3"},
                             HandOverCase{"sendfile_unsupported_later", "error=EOPNOTSUPP:when=5"},
                             // No byte has moved yet: read and write do it all.
                             HandOverCase{"sendfile_unavailable_at_once", "error=EINVAL:when=1"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dravel_test
