#include "backend/platform/log.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "backend/platform/local_time.h"
#include "backend/platform/thread_name.h"

namespace platform {
namespace {

std::mutex& outputMutex() {
  static std::mutex mutex;
  return mutex;
}

void writeLine(std::FILE* stream, std::string_view message) {
  std::string line = LogTimestamp();
  line.push_back(' ');
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(outputMutex());
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

// Collects lines and writes them to standard output in batches.
class BufferedStdout {
 public:
  void Append(std::string_view line) {
    bool full = false;
    {
      std::lock_guard lock(mutex_);
      if (!started_) {
        started_ = true;
        std::thread([this] {
          NameThisThread("log");
          run();
        }).detach();
      }
      pending_.append(line);
      // Read under the lock: the writer thread swaps the buffer away.
      full = pending_.size() > kFlushBytes;
    }
    if (full) ready_.notify_one();
  }

  // Writes whatever is waiting. A batch the writer thread has already taken
  // is written first: both take a batch only while holding the output lock.
  void Flush() {
    std::string batch;
    std::lock_guard output(outputMutex());
    {
      std::lock_guard lock(mutex_);
      batch.swap(pending_);
    }
    write(batch);
  }

 private:
  static constexpr size_t kFlushBytes = 64 * 1024;

  // The caller holds the output lock.
  static void write(const std::string& batch) {
    if (batch.empty()) return;
    std::fflush(stdout);
    size_t done = 0;
    while (done < batch.size()) {
      ssize_t n = ::write(STDOUT_FILENO, batch.data() + done, batch.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  [[noreturn]] void run() {
    std::string batch;
    while (true) {
      {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, std::chrono::milliseconds(20),
                        [this] { return pending_.size() > kFlushBytes; });
      }
      std::lock_guard output(outputMutex());
      {
        std::lock_guard lock(mutex_);
        batch.swap(pending_);
      }
      write(batch);
      batch.clear();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::string pending_;
  bool started_ = false;
};

BufferedStdout& buffered() {
  // Never destroyed: the writer thread may outlive static destruction.
  static auto* instance = new BufferedStdout();
  return *instance;
}

}  // namespace

std::string LogTimestamp() {
  // The text changes once a second; each thread keeps the last one it made.
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached_text;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    cached_text = FormatLocalTime(now, LocalTimeFormat::kLogLine);
    cached_second = now;
  }
  return cached_text;
}

void LogStdoutBuffered(std::string_view message) {
  std::string line = LogTimestamp();
  line.push_back(' ');
  line.append(message);
  line.push_back('\n');
  buffered().Append(line);
}

void LogLine(std::string_view message) { writeLine(stderr, message); }

void LogStdout(std::string_view message) {
  // Keep the order with lines still waiting in the buffer.
  buffered().Flush();
  writeLine(stdout, message);
}

void FatalLine(std::string_view message) {
  buffered().Flush();
  writeLine(stderr, message);
  std::exit(1);
}

}  // namespace platform
