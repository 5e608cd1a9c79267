// Every error number is described in the GNU C library's words, whichever C
// library the program was linked with and whatever processor it runs on:
// each number is injected into the source's open with strace and the panic
// line compared with the text glibc gives for that number on the tested
// processor. That text comes from errno_oracle, a program linked with the
// tested processor's glibc and run like dravel, so that the numbers are the
// target's own (powerpc's EDEADLOCK is 58, which glibc does not describe
// there).

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"

namespace dravel_test {
namespace {

struct TargetError {
  int number;        // the tested processor's
  std::string name;  // glibc's name for it there, or "-"
  std::string text;  // glibc's description there, or empty
};

// Runs the oracle (under the emulator, when there is one) and reads its
// lines.
std::vector<TargetError> target_errors(std::string& why_not) {
  std::string command;
  if (!tested_runner().empty()) command = tested_runner() + " ";
  command += errno_oracle();
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    why_not = "cannot start " + command;
    return {};
  }
  std::string out;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  if (::pclose(pipe) != 0) {
    why_not = command + " failed";
    return {};
  }
  std::vector<TargetError> errors;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto tab1 = line.find('\t');
    const auto tab2 = line.find('\t', tab1 + 1);
    if (tab1 == std::string::npos || tab2 == std::string::npos) {
      why_not = "unreadable line from the oracle: " + line;
      return {};
    }
    errors.push_back({std::stoi(line.substr(0, tab1)), line.substr(tab1 + 1, tab2 - tab1 - 1),
                      line.substr(tab2 + 1)});
  }
  return errors;
}

// The number to inject on this machine for an error the target numbers
// `target`: the host's number for the same name, since an emulator turns
// the host's errors into the target's by name; the number itself for one
// the host does not name as its own (an alias here, a number of its own
// there), which the emulator passes on as it is.
int host_number(const TargetError& e) {
  static const std::map<std::string, int> host = [] {
    std::map<std::string, int> names;
    for (int n = 1; n < 4096; ++n) {
      if (const char* name = ::strerrorname_np(n)) names.emplace(name, n);
    }
    return names;
  }();
  const auto found = host.find(e.name);
  return found != host.end() ? found->second : e.number;
}

// glibc's description with its first letter lowered, or "unknown error N".
std::string expected_text(const TargetError& e) {
  if (e.text.empty()) return "unknown error " + std::to_string(e.number);
  std::string text = e.text;
  if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

class ErrnoTest : public StraceTest {};

TEST_F(ErrnoTest, EveryNumberHasGlibcsWords) {
  std::string why_not;
  const std::vector<TargetError> errors = target_errors(why_not);
  ASSERT_TRUE(why_not.empty()) << why_not;
  // The kernel's numbers go at least to EHWPOISON (133).
  ASSERT_GT(errors.size(), 133U);
  write_file(path("src"), "bytes\n");
  const std::string src = path("src").string();
  for (const TargetError& e : errors) {
    // Linux keeps 512 to 531 for itself, and no program is meant to see
    // them: injected, some make the kernel restart the call instead.
    if (e.number >= 512 && e.number <= 531) continue;
    // A number the target leaves unnamed but this machine names (MIPS
    // leaves gaps) cannot be injected: the emulator would turn it into the
    // target's number for that name.
    if (e.name == "-" && ::strerrorname_np(e.number) != nullptr) continue;
    // Only the first open of the source fails, so that a program that
    // retries cannot loop for ever under the injection.
    const int inject = host_number(e);
    const Outcome r =
        dravel({.args = {src, "dst"},
                .wrapper = strace_with({sys::open("error=" + std::to_string(inject) + ":when=1")},
                                       {path("src")})});
    const std::string want = ": " + expected_text(e) + "\n";
    EXPECT_EQ(r.status, 2) << "errno " << e.number << " (" << e.name << ")";
    EXPECT_TRUE(r.err.starts_with("panic: ") && r.err.ends_with(src + want))
        << "errno " << e.number << " (" << e.name << ", injected " << inject << "): got \"" << r.err
        << "\", want \"..." << src << want << "\"";
  }
}

}  // namespace
}  // namespace dravel_test
