/*
 * Turns a stdio stream into whole lines handed to a bounded queue, which a thread of its own
 * writes to a descriptor. The renderer writes through the fopencookie stream; when stdio flushes
 * its 64 KiB buffer, CookieWrite splits the data at newlines and Add queues each line under the
 * mutex, or counts it as dropped when the queue is full. Run takes one line at a time and writes
 * it with the lock released, so Add never waits on the descriptor. Close flushes the stream,
 * queues any pending count of dropped lines and waits a bounded time for the writer to finish.
 */
#include "outqueue.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

namespace ecfspy {

OutQueue::OutQueue(int fd, size_t maxLines, bool json)
    : fd_(fd), max_(maxLines ? maxLines : 1), json_(json) {
    cookie_io_functions_t io = {};
    io.write = &OutQueue::CookieWrite;
    // When fopencookie fails, file_ stays null and the renderer receives a null stream.
    file_ = fopencookie(this, "w", io);
    if (file_) setvbuf(file_, nullptr, _IOFBF, 1 << 16);
    writer_ = std::thread(&OutQueue::Run, this);
}

// fclose hands over the last buffered lines before closing_ is set, which would make Add refuse
// them; join waits until the writer has emptied the queue.
OutQueue::~OutQueue() {
    if (file_) std::fclose(file_);
    std::unique_lock<std::mutex> lock(m_);
    closing_ = true;
    cv_.notify_all();
    lock.unlock();
    if (writer_.joinable()) writer_.join();
}

// A tail without a newline waits in partial_ for the next call: "ab\ncd" queues "ab\n" and keeps
// "cd". The call always reports all n bytes as taken.
ssize_t OutQueue::CookieWrite(void* self, const char* p, size_t n) {
    OutQueue* q = static_cast<OutQueue*>(self);
    q->partial_.append(p, n);
    size_t from = 0, nl;
    while ((nl = q->partial_.find('\n', from)) != std::string::npos) {
        q->Add(q->partial_.substr(from, nl + 1 - from));
        from = nl + 1;
    }
    q->partial_.erase(0, from);
    return ssize_t(n);
}

std::string OutQueue::DroppedLine(unsigned long n) const {
    return json_ ? "{\"event\":\"dropped\",\"lines\":" + std::to_string(n) + "}\n"
                 : "ecfspy: " + std::to_string(n) + " line" + (n == 1 ? "" : "s") +
                       " not shown (the output was not read in time)\n";
}

void OutQueue::Add(std::string line) {
    std::lock_guard<std::mutex> lock(m_);
    if (closing_) return;
    // With max_ 2 and two lines waiting, two further lines raise dropping_ to 2; the next line
    // that fits is preceded by "2 lines not shown".
    if (q_.size() >= max_) {
        ++dropping_;
        ++dropped_;
        return;
    }
    if (dropping_) {
        // The count stands where the lines went missing.
        q_.push_back(DroppedLine(dropping_));
        dropping_ = 0;
    }
    q_.push_back(std::move(line));
    cv_.notify_one();
}

unsigned long OutQueue::dropped() const {
    std::lock_guard<std::mutex> lock(m_);
    return dropped_;
}

void OutQueue::Run() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        // The writer leaves only when closing and the queue is empty, so every line already queued
        // is written first.
        cv_.wait(lock, [&] { return closing_ || !q_.empty(); });
        if (q_.empty()) break;
        std::string line = std::move(q_.front());
        q_.pop_front();
        lock.unlock();
        for (size_t done = 0; done < line.size();) {
            ssize_t w = write(fd_, line.data() + done, line.size() - done);
            if (w > 0) {
                done += size_t(w);
            } else if (w < 0 && errno == EINTR) {
            } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // When the descriptor is non-blocking, this waits until it can take more.
                struct pollfd p = {fd_, POLLOUT, 0};
                poll(&p, 1, -1);
            } else {
                break; // the reader is gone: the line is lost with it
            }
        }
        lock.lock();
    }
    done_ = true;
    cv_.notify_all();
}

bool OutQueue::Close(int ms) {
    if (file_) {
        std::fclose(file_); // hands the last whole lines over
        file_ = nullptr;
    }
    std::unique_lock<std::mutex> lock(m_);
    // A writer that is no longer joinable has already been joined.
    if (!writer_.joinable()) return true;
    if (dropping_) q_.push_back(DroppedLine(dropping_));
    dropping_ = 0;
    closing_ = true;
    cv_.notify_all();
    const bool finished = cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return done_; });
    lock.unlock();
    if (!finished) return false; // blocked on a reader that never came back
    writer_.join();
    return true;
}

} // namespace ecfspy
