// The printer's side of the line: command tables of both models and a
// decoder that cuts the byte stream into frames.
//
// The tables describe what the printer accepts; they are kept apart from the
// drivers' frame builders on purpose, so that a test of a driver against the
// emulator checks two readings of the same protocol against each other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "catalog.h"

namespace ecfemu {

using ecf::Model;
using ecf::ModelName;
using ecf::ParseModel;

enum class Kind {
    TextNul,   // text cut to the width and padded with NUL bytes
    TextSpace, // text padded with spaces on the right (fiskal32 header lines)
    Char,      // one byte as it stands
    Digit,     // one byte: a number plus '0'
    Fixed,     // constant bytes that the printer checks
    Count2,    // two characters of a "%02d" number (line feeds)
    Left,      // text left-aligned, padded with spaces on the right
    Right,     // text right-aligned, padded with spaces on the left
    Raw,       // bytes the printer does not interpret
};

struct FieldDef {
    const char* name;
    int offset;
    int width;
    Kind kind;
    const char* fixed; // expected content of a Fixed field
};

struct CommandDef {
    Model model;
    const char* code;
    const char* name;
    int length;  // frame length; 0 for the form frame, whose end is found in the stream
    int reply;   // reply length in bytes
    int trailer; // trailer width (bytes no field covers)
    std::vector<FieldDef> fields;
};

// The model's command for a two-character code, or null.
const CommandDef* FindCommand(Model m, const std::string& code);
const std::vector<CommandDef>& Commands(Model m);

// The form frame (fiskal32 code "48") ends with a carriage return at this
// offset or later.
constexpr int kFormEndMin = 2052;
constexpr int kFormMax = 5000;

struct Field {
    std::string name;
    int offset = 0;
    int width = 0;
    Kind kind = Kind::Raw;
    std::string raw;   // the field's bytes as received
    std::string value; // the field's text with the padding of its kind removed
    int number = 0;    // Digit fields: the number sent
};

struct Event {
    enum Type {
        Frame,      // a whole frame of a known command
        Garbage,    // bytes before any ESC 'f'
        Unknown,    // ESC 'f' and a code no command has, up to the next ESC 'f'
        Incomplete, // a frame cut short by a pause in the stream
    } type = Frame;
    std::string bytes;
    const CommandDef* cmd = nullptr;
    // The other model's command when the frame is one of the other model's
    // (refused whole, of that command's length); else null.
    const CommandDef* foreign = nullptr;
    std::string code;
    std::vector<Field> fields;
    std::string trailer;
    // Breaches that make the printer refuse the frame (wrong trailer, wrong
    // constant).
    std::vector<std::string> errors;
    // Oddities the printer lets pass (padding that breaks the field's rule).
    std::vector<std::string> warnings;

    const Field* Get(const std::string& name) const;
    std::string Value(const std::string& name) const; // "" when absent
};

const char* EventTypeName(Event::Type t);

// Decodes a whole frame of a known command (bytes from the ESC on).
Event DecodeFrame(const CommandDef& cmd, const std::string& bytes);

// Cuts the incoming byte stream into events. Time is passed in by the caller
// (milliseconds, any monotonic origin) so tests can drive it.
class Decoder {
  public:
    explicit Decoder(Model m, int idleMs = 1000, int formPauseMs = 150);
    void Feed(const char* p, size_t n, int64_t nowMs, std::vector<Event>& out);
    // Ends what a pause in the stream ends: a form frame whose last byte is
    // its final carriage return, a cut frame, skipped bytes.
    void Tick(int64_t nowMs, std::vector<Event>& out);
    // The time at which Tick has something to do, or -1.
    int64_t Deadline() const;
    // The printer's reply to the last frame, as far as the driver reads it
    // (the command's reply length): fiskal32's driver reads it into the
    // buffer its next frame's trailer comes from.
    void Replied(const std::string& bytes) { Overlay(bytes); }
    bool Idle() const { return buf_.empty() && skip_.empty(); }

  private:
    void Run(std::vector<Event>& out);
    void FlushSkip(std::vector<Event>& out);
    void Overlay(const std::string& bytes);
    // Whether a fiskal32 frame of the other model's length is the other
    // model's frame: an ecfif32 frame where the driver's buffer cannot have
    // left "00000" in the trailer.
    bool ForeignSameLength(const CommandDef& other, const std::string& frame) const;

    Model model_;
    int idleMs_;
    int formPauseMs_;
    std::string buf_;  // bytes not yet consumed, from a frame start on
    std::string skip_; // bytes being skipped (garbage or an unknown frame)
    bool skipUnknown_ = false;
    int64_t last_ = 0; // time of the last byte received
    // fiskal32: the driver's buffer as the line shows it (the last frame with
    // the last reply over it; NUL on a fresh start), whose bytes a frame's
    // trailer repeats.
    std::string shadow_;
    size_t known_ = 0; // bytes of shadow_ seen on the line since the start
};

// Bytes for people: printable ASCII as is, the rest as \xNN.
std::string Printable(const std::string& s);
std::string Hex(const std::string& s);
// A status byte for people: decimal, as the libraries return it and the
// documents list it, with its character when it has one ("33 '!'", "0").
std::string ByteName(int b);

} // namespace ecfemu
