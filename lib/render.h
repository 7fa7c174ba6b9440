// Shows the traffic between an application and a printer as the emulator's
// decoder reads it: each frame with its command and fields, each reply with
// its status byte and how long the printer took, and whatever is malformed.
// Used by ecfspy on a live line and by `ecf decode` on a trace or hex dump.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "protocol.h"

namespace ecfspy {

class Renderer {
  public:
    // Text lines for people go to `text`, JSON lines to `json` (either may be
    // null); `hex` adds the raw bytes of every chunk to the text.
    Renderer(ecfemu::Model model, FILE* text, FILE* json, bool hex);

    // Bytes the application sent towards the printer, and the printer's
    // bytes back; `us` in microseconds on any monotonic clock.
    void FromApp(const char* p, size_t n, int64_t us);
    // `afterMs`: how long the reply took, when the source measured it more
    // finely than its clock stamps (a trace's "in 0.3 ms"); else -1.
    void FromPrinter(const char* p, size_t n, int64_t us, double afterMs = -1);
    // Ends what a pause ends (a frame cut short, skipped bytes).
    void Tick(int64_t us);
    // When Tick has something to do (in microseconds), or -1.
    int64_t Deadline() const;
    // Everything still held, as at the end of the stream.
    void Finish(int64_t us);
    // A line of context (a trace's call or result), shown as it stands.
    void Note(const std::string& text, int64_t us);

  private:
    void Show(const std::vector<ecfemu::Event>& events, int64_t us);
    void Raw(const char* dir, const char* p, size_t n, int64_t us);
    // Seconds since the first event, for the text and for JSON.
    std::string Stamp(int64_t us, bool json = false);

    ecfemu::Model model_;
    ecfemu::Decoder decoder_;
    FILE* text_;
    FILE* json_;
    bool hex_;
    bool started_ = false;
    int64_t start_ = 0;
    long frames_ = 0;
    int64_t frameAt_ = -1; // when the last frame was complete; -1 once answered
    size_t replyLen_ = 1;  // the reply length of the last frame's command
    std::vector<ecfemu::Event> events_;
};

// JSON string literal for any bytes.
std::string JsonString(const std::string& s);

} // namespace ecfspy
