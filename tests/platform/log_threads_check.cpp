// The buffered standard-output log under many writers. This program is built
// with ThreadSanitizer, so an access to the buffer outside its lock fails it.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/platform/log.h"

namespace {

// Points standard output at a file for the life of the object.
class CapturedStdout {
 public:
  CapturedStdout() {
    std::string name = (std::filesystem::temp_directory_path() / "nivora-log-XXXXXX").string();
    const int fd = ::mkstemp(name.data());
    path_ = name;
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~CapturedStdout() {
    Restore();
    std::remove(path_.c_str());
  }
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::string Text() const {
    std::ifstream file(path_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

 private:
  std::string path_;
  int saved_ = -1;
};

TEST(BufferedLogTest, ManyWritersLoseAndSplitNoLine) {
  constexpr int kWriters = 4;
  constexpr int kLines = 2000;
  // Long lines fill the buffer past its flush mark again and again while the
  // writer thread is taking batches away.
  const std::string padding(200, 'x');
  CapturedStdout captured;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kLines; ++i) {
        platform::LogStdoutBuffered("w" + std::to_string(w) + " n" + std::to_string(i) + " " +
                                    padding);
      }
    });
  }
  for (auto& writer : writers) writer.join();
  // A direct line writes whatever is still waiting before itself.
  platform::LogStdout("end");
  captured.Restore();

  std::map<std::string, int> seen;
  std::istringstream lines(captured.Text());
  std::string line;
  int ends = 0;
  std::string last;
  while (std::getline(lines, line)) {
    // "YYYY/MM/DD HH:MM:SS " and then the message.
    ASSERT_GT(line.size(), 20u) << line;
    const std::string message = line.substr(20);
    last = message;
    if (message == "end") {
      ++ends;
      continue;
    }
    ASSERT_EQ(message.substr(message.size() - padding.size()), padding) << "split line: " << line;
    ++seen[message.substr(0, message.size() - padding.size())];
  }
  EXPECT_EQ(ends, 1);
  // A batch the writer thread had already taken still comes before the direct line.
  EXPECT_EQ(last, "end");
  ASSERT_EQ(seen.size(), static_cast<size_t>(kWriters * kLines));
  for (const auto& [key, count] : seen) EXPECT_EQ(count, 1) << key;
}

}  // namespace
