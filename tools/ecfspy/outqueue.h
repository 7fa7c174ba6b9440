// Rendered output on its way to a reader that may be slow or stopped (a
// paused terminal, a pipe nobody reads): the relay hands each line over
// without waiting, and a thread of its own writes them. Lines beyond the
// bound are dropped and counted, and the count is shown where they were.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace ecfspy {

class OutQueue {
  public:
    // Writes to `fd`; at most `maxLines` lines wait. `json` words the count
    // of dropped lines as a JSON line, else as text.
    OutQueue(int fd, size_t maxLines, bool json);
    ~OutQueue();
    OutQueue(const OutQueue&) = delete;
    OutQueue& operator=(const OutQueue&) = delete;

    // A stream whose whole lines go to the queue (for the renderer).
    FILE* file() const { return file_; }
    // Hands what waits to the writer and ends it; waits up to `ms` for the
    // reader to take it, so that a stopped reader does not hold the exit.
    // False when the writer is still blocked: the queue must then outlive
    // the process (never destroyed).
    bool Close(int ms);
    unsigned long dropped() const;

  private:
    static ssize_t CookieWrite(void* self, const char* p, size_t n);
    void Add(std::string line);
    void Run();
    std::string DroppedLine(unsigned long n) const;

    const int fd_;
    const size_t max_;
    const bool json_;
    FILE* file_ = nullptr;
    std::string partial_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::string> q_;
    unsigned long dropping_ = 0; // dropped since the last line that fitted
    unsigned long dropped_ = 0;  // dropped in all
    bool closing_ = false, done_ = false;
    std::thread writer_;
};

} // namespace ecfspy
