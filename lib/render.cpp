/*
 * Turns captured line traffic into text lines and JSON lines. Application bytes go through the
 * emulator's decoder, and each event it yields is printed by Show, with frames numbered; a
 * complete frame records its time and reply length, so the next printer chunk is read as that
 * frame's reply. The reply's first reply-length bytes go back to the decoder through Replied, and
 * its delay is reported. Tick and Finish let the decoder close what a pause ends, and every
 * timestamp counts seconds from the first stamped line.
 */
#include "render.h"

namespace ecfspy {

using ecfemu::Event;

// Each byte maps to one code point up to U+00FF, so a UTF-8 character of two bytes comes out as
// two escapes; the JSON carries the bytes, not decoded text.
std::string JsonString(const std::string& s) {
    std::string o = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += char(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else {
            o += char(c);
        }
    }
    return o + "\"";
}

namespace {

std::string JsonList(const std::vector<std::string>& v) {
    std::string o = "[";
    for (size_t i = 0; i < v.size(); ++i)
        o += (i ? "," : "") + JsonString(v[i]);
    return o + "]";
}

} // namespace

Renderer::Renderer(ecfemu::Model model, FILE* text, FILE* json, bool hex)
    : model_(model), decoder_(model), text_(text), json_(json), hex_(hex) {}

// The first call fixes the origin, whichever output asks first. Text pads to ten places and JSON
// does not: 1.5 s gives "  1.500000" and "1.500000".
std::string Renderer::Stamp(int64_t us, bool json) {
    if (!started_) {
        started_ = true;
        start_ = us;
    }
    char b[32];
    std::snprintf(b, sizeof b, json ? "%.6f" : "%10.6f", double(us - start_) / 1e6);
    return b;
}

int64_t Renderer::Deadline() const {
    const int64_t d = decoder_.Deadline();
    // The decoder works in milliseconds, so its deadline is scaled to microseconds; -1 passes
    // through unchanged.
    return d < 0 ? -1 : d * 1000;
}

void Renderer::Raw(const char* dir, const char* p, size_t n, int64_t us) {
    const std::string bytes(p, n);
    if (text_ && hex_)
        std::fprintf(text_, "%s %s hex %s\n", Stamp(us).c_str(), dir, ecfemu::Hex(bytes).c_str());
}

void Renderer::FromApp(const char* p, size_t n, int64_t us) {
    Raw("app>", p, n, us);
    events_.clear();
    // Integer division drops the sub-millisecond part: 1,234,567 us reaches the decoder as 1234
    // ms.
    decoder_.Feed(p, n, us / 1000, events_);
    Show(events_, us);
}

void Renderer::FromPrinter(const char* p, size_t n, int64_t us, double afterMs) {
    Raw("<prn", p, n, us);
    const std::string bytes(p, n);
    // Only the first printer chunk after a decoded frame counts as its reply; frameAt_ is cleared
    // below, so later chunks show as data.
    const bool reply = frameAt_ >= 0;
    // Only the command's reply length reaches the decoder: with a reply length of 1 and a 3-byte
    // chunk, only the status byte enters its buffer.
    if (reply) decoder_.Replied(bytes.substr(0, replyLen_));
    // The source's finer measure wins; otherwise the delay is the stamp difference, e.g. a frame
    // at 1,000,000 us and a reply at 1,000,300 us give 0.300 ms.
    const double after = !reply ? 0.0 : afterMs >= 0 ? afterMs : double(us - frameAt_) / 1000.0;
    frameAt_ = -1;
    const std::string t = Stamp(us);
    if (text_) {
        if (reply) {
            // The status byte appears both in hex and as a signed decimal, so 0xFF reads "0xFF
            // (-1)".
            std::fprintf(text_,
                         "%s <prn reply status 0x%02X (%d), %zu byte%s, %.3f ms after the frame",
                         t.c_str(), (unsigned char)bytes[0], (int)(signed char)bytes[0], n,
                         n == 1 ? "" : "s", after);
            if (n > 1) std::fprintf(text_, " \"%s\"", ecfemu::Printable(bytes.substr(1)).c_str());
            std::fprintf(text_, "\n");
        } else {
            std::fprintf(text_, "%s <prn data %zu byte%s \"%s\"%s\n", t.c_str(), n,
                         n == 1 ? "" : "s", ecfemu::Printable(bytes).c_str(),
                         bytes.find('\x03') != std::string::npos ? " (ETX)" : "");
        }
        std::fflush(text_);
    }
    if (json_) {
        std::fprintf(json_, "{\"t\":%s,\"dir\":\"printer\",\"event\":\"%s\",\"len\":%zu",
                     Stamp(us, true).c_str(), reply ? "reply" : "data", n);
        if (reply)
            std::fprintf(json_, ",\"status\":%d,\"after_ms\":%.3f", (unsigned char)bytes[0], after);
        std::fprintf(json_, ",\"hex\":\"%s\"}\n", ecfemu::Hex(bytes).c_str());
        std::fflush(json_);
    }
}

void Renderer::Tick(int64_t us) {
    events_.clear();
    decoder_.Tick(us / 1000, events_);
    Show(events_, us);
}

void Renderer::Finish(int64_t us) {
    // A pause long enough for the decoder to give up on whatever it holds.
    Tick(us + 60000000);
}

void Renderer::Note(const std::string& text, int64_t us) {
    const std::string t = Stamp(us);
    if (text_) std::fprintf(text_, "%s      %s\n", t.c_str(), text.c_str());
    if (json_)
        std::fprintf(json_, "{\"t\":%s,\"event\":\"note\",\"text\":%s}\n", Stamp(us, true).c_str(),
                     JsonString(text).c_str());
}

void Renderer::Show(const std::vector<Event>& events, int64_t us) {
    for (const Event& ev : events) {
        const std::string t = Stamp(us);
        if (ev.type == Event::Frame) {
            ++frames_;
            // Arms FromPrinter to treat the next printer chunk as this frame's reply; other event
            // types leave the pending state as it is.
            frameAt_ = us;
            replyLen_ = size_t(ev.cmd->reply);
        }
        // Garbage, Unknown and Incomplete events usually have no command, hence the empty name.
        const std::string name = ev.cmd ? ev.cmd->name : "";
        if (text_) {
            std::string l = t + " app> ";
            if (ev.type == Event::Frame) {
                l += "#" + std::to_string(frames_) + " " + ev.code + " " + name;
                for (const auto& f : ev.fields)
                    l += " " + f.name + "=\"" + ecfemu::Printable(f.value) + "\"";
                l += " [" + std::to_string(ev.bytes.size()) + " bytes]";
            } else {
                l += std::string(ecfemu::EventTypeName(ev.type)) + " (" +
                     std::to_string(ev.bytes.size()) + " bytes) \"" + ecfemu::Printable(ev.bytes) +
                     "\"";
            }
            for (const auto& e : ev.errors)
                l += " !! " + e;
            for (const auto& w : ev.warnings)
                l += " ! " + w;
            std::fprintf(text_, "%s\n", l.c_str());
            std::fflush(text_);
        }
        if (json_) {
            std::string j = "{\"t\":" + Stamp(us, true) + ",\"dir\":\"app\",\"model\":\"" +
                            ecfemu::ModelName(model_) + "\",\"event\":\"" +
                            ecfemu::EventTypeName(ev.type) + "\"";
            if (!ev.code.empty()) j += ",\"code\":" + JsonString(ev.code);
            if (ev.cmd) j += ",\"name\":" + JsonString(name);
            j += ",\"len\":" + std::to_string(ev.bytes.size());
            if (ev.type == Event::Frame) {
                j += ",\"fields\":{";
                for (size_t i = 0; i < ev.fields.size(); ++i)
                    j += (i ? "," : "") + JsonString(ev.fields[i].name) + ":" +
                         JsonString(ev.fields[i].value);
                // The trailer goes out as hex because it repeats buffer bytes rather than text.
                j += "},\"trailer\":\"" + ecfemu::Hex(ev.trailer) + "\"";
            }
            j += ",\"hex\":\"" + ecfemu::Hex(ev.bytes) + "\"";
            j += ",\"errors\":" + JsonList(ev.errors) + ",\"warnings\":" + JsonList(ev.warnings) +
                 "}";
            std::fprintf(json_, "%s\n", j.c_str());
            std::fflush(json_);
        }
    }
}

} // namespace ecfspy
