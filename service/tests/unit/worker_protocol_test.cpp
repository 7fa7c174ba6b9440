// The lines between ecfd and its workers: each message's exact bytes, read
// back by its parser; malformed lines read as protocol errors; and a real
// `ecfd worker` on an emulated printer, its lines read by the same parsers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include "child.h"
#include "link.h"
#include "worker_protocol.h"

using namespace ecfd;

namespace {

// Builds the reply a worker gives when the export ran: its numeric result, whether that result
// counts as success, and the text for it. Every other field keeps the value a default-constructed
// Reply has, which is what the parser should give back for a plain result.
wire::Reply Result(int code, bool ok, const char* meaning) {
    wire::Reply r;
    r.code = code;
    r.ok = ok;
    r.meaning = meaning;
    return r;
}

// Takes the reply by value and returns it with out marked present, so any Result can gain the
// export's output text. hasOut tells an empty out (the EmptyOut case) apart from no out at all.
wire::Reply WithOut(wire::Reply r, const char* out) {
    r.hasOut = true;
    r.out = out;
    return r;
}

// A refusal, where the export was never run: only refused and the error text are set, and code, ok
// and meaning keep their defaults.
wire::Reply Refused(const char* error) {
    wire::Reply r;
    r.refused = true;
    r.error = error;
    return r;
}

// The parse of a ready line whose worker cannot serve: only the error text is set, so ready and
// pid keep their defaults.
wire::Ready NotReady(const char* error) {
    wire::Ready r;
    r.error = error;
    return r;
}

// Compares field by field so that a failing case names the field that differs. Fields that a
// refusal leaves at their defaults are compared too, which catches a parser that fills them.
void ExpectSame(const wire::Reply& got, const wire::Reply& want) {
    EXPECT_EQ(got.refused, want.refused);
    EXPECT_EQ(got.error, want.error);
    EXPECT_EQ(got.code, want.code);
    EXPECT_EQ(got.ok, want.ok);
    EXPECT_EQ(got.meaning, want.meaning);
    EXPECT_EQ(got.hasOut, want.hasOut);
    EXPECT_EQ(got.out, want.out);
}

// hasCode is compared beside code and meaning, so a line that loses or gains its code fails here
// even when the numbers happen to agree.
void ExpectSame(const wire::Ready& got, const wire::Ready& want) {
    EXPECT_EQ(got.ready, want.ready);
    EXPECT_EQ(got.pid, want.pid);
    EXPECT_EQ(got.error, want.error);
    EXPECT_EQ(got.hasCode, want.hasCode);
    EXPECT_EQ(got.code, want.code);
    EXPECT_EQ(got.meaning, want.meaning);
}

// ---- the worker's ready line ----------------------------------------------

struct ReadyCase {
    // Used as the test name's suffix by the name generator at the end of the instantiation, so it
    // must be letters, digits or underscores only.
    const char* name;
    std::string line; // as built
    // The exact bytes the builder must produce: no spaces, no line end, and keys in the order
    // every case here spells out (alphabetical).
    const char* exact;
    // What ParseReady must give back from those same bytes.
    wire::Ready read;
};

// The parse of a ready line from a worker that is serving: ready set and its pid, with the error
// left empty.
wire::Ready ReadyPid(long pid) {
    wire::Ready r;
    r.ready = true;
    r.pid = pid;
    return r;
}

// The parse of a refused port that carries a result. Result(2, false, "port closed") appears
// twice: folded into the text as "(result 2: port closed)" and kept apart as code 2 and meaning
// "port closed" under hasCode.
wire::Ready PortRefused() {
    wire::Ready r = NotReady("cannot open /dev/ttyS9 (result 2: port closed)");
    r.hasCode = true;
    r.code = 2;
    r.meaning = "port closed";
    return r;
}

class ReadyLines : public ::testing::TestWithParam<ReadyCase> {};

// Checks both directions with one line: the builder's bytes, then ParseReady on those bytes. The
// ASSERT stops the case when parsing fails, so ExpectSame never compares a half-filled r.
TEST_P(ReadyLines, BuiltExactlyAndReadBack) {
    const ReadyCase& c = GetParam();
    EXPECT_EQ(c.line, c.exact);
    wire::Ready r;
    std::string why;
    ASSERT_TRUE(wire::ParseReady(c.line, &r, &why)) << why;
    ExpectSame(r, c.read);
}

// Only ReadyLine gives ready:true. Each other builder gives ready:false with a composed error, and
// only PortRefusedLine with a real result adds code and meaning.
INSTANTIATE_TEST_SUITE_P(
    WorkerProtocol, ReadyLines,
    ::testing::Values(
        ReadyCase{"Ready", wire::ReadyLine(4242), R"j({"pid":4242,"ready":true})j", ReadyPid(4242)},
        ReadyCase{"UnknownModel", wire::UnknownModelLine("x"),
                  R"j({"error":"unknown model x","ready":false})j", NotReady("unknown model x")},
        ReadyCase{"CannotLoad", wire::CannotLoadLine("/opt/libfiskal32.so.1", "no such file"),
                  R"j({"error":"cannot load /opt/libfiskal32.so.1: no such file","ready":false})j",
                  NotReady("cannot load /opt/libfiskal32.so.1: no such file")},
        ReadyCase{"CannotOpen", wire::CannotOpenLine("COM9", "no such port"),
                  R"j({"error":"cannot open COM9 (no such port)","ready":false})j",
                  NotReady("cannot open COM9 (no such port)")},
        // IniciaImpressora's result is kept beside the text.
        ReadyCase{"PortRefused",
                  wire::PortRefusedLine("/dev/ttyS9", Result(2, false, "port closed")),
                  R"j({"code":2,"error":"cannot open /dev/ttyS9 (result 2: port closed)",)j"
                  R"j("meaning":"port closed","ok":false,"ready":false})j",
                  PortRefused()},
        // IniciaImpressora not even called: its reason, not a made-up result.
        ReadyCase{
            "PortNotTried",
            wire::PortRefusedLine("/dev/ttyS9", Refused("no export IniciaImpressora")),
            R"j({"error":"cannot open /dev/ttyS9 (no export IniciaImpressora)","ready":false})j",
            NotReady("cannot open /dev/ttyS9 (no export IniciaImpressora)")}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- the front's request ----------------------------------------------------

struct RequestCase {
    const char* name;
    // The request as the front hands it over; the test builds the line from it.
    wire::Request request;
    // The exact bytes RequestLine must produce for that request.
    const char* exact;
    std::vector<std::string> readArgs; // what the worker reads back
};

// Unlike the ready and reply suites, each case holds the Request itself, and the line is built
// inside the test.
class RequestLines : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestLines, BuiltExactlyAndReadBack) {
    const RequestCase& c = GetParam();
    // Built here, so a builder that throws or misbehaves fails inside this test rather than at
    // instantiation.
    const std::string line = wire::RequestLine(c.request);
    EXPECT_EQ(line, c.exact);
    EXPECT_EQ(line.find('\n'), std::string::npos); // one line whatever the arguments
    wire::Request r;
    std::string why;
    ASSERT_TRUE(wire::ParseRequest(line, &r, &why)) << why;
    // The export name must come back unchanged in every case. Arguments are compared with readArgs
    // instead of request.args, since a byte that is not UTF-8 returns as U+FFFD.
    EXPECT_EQ(r.exportName, c.request.exportName);
    EXPECT_EQ(r.args, c.readArgs);
}

INSTANTIATE_TEST_SUITE_P(
    WorkerProtocol, RequestLines,
    ::testing::Values(RequestCase{"NoArguments",
                                  {"StatusImpressora", {}},
                                  R"j({"args":[],"export":"StatusImpressora"})j",
                                  {}},
                      RequestCase{"Arguments",
                                  {"Pagamento", {"DINHEIRO", "5000"}},
                                  R"j({"args":["DINHEIRO","5000"],"export":"Pagamento"})j",
                                  {"DINHEIRO", "5000"}},
                      RequestCase{"EmptyArgument",
                                  {"ImprimeTexto", {""}},
                                  R"j({"args":[""],"export":"ImprimeTexto"})j",
                                  {""}},
                      // Quotes, backslashes and line ends escaped; UTF-8 as it is.
                      RequestCase{
                          "Escapes",
                          {"ImprimeTexto", {"a\"b\\c\nd\re\tf\x01", "CAF\xC3\x89"}},
                          R"j({"args":["a\"b\\c\nd\re\tf\u0001","CAFÉ"],"export":"ImprimeTexto"})j",
                          {"a\"b\\c\nd\re\tf\x01", "CAF\xC3\x89"}},
                      // A byte that is not UTF-8 goes as U+FFFD rather than breaking the line.
                      RequestCase{"NotUtf8",
                                  {"ImprimeTexto", {"A\xFF"}},
                                  "{\"args\":[\"A\xEF\xBF\xBD\"],\"export\":\"ImprimeTexto\"}",
                                  {"A\xEF\xBF\xBD"}}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- the worker's reply -------------------------------------------------------

struct ReplyCase {
    const char* name;
    // Built at instantiation by ReplyLine, ErrorReplyLine or BadRequestLine.
    std::string line; // as built
    // The exact bytes expected, in the same form as the ready cases: no spaces, keys in order, no
    // line end.
    const char* exact;
    // What ParseReply must give back from those bytes.
    wire::Reply read;
};

class ReplyLines : public ::testing::TestWithParam<ReplyCase> {};

// The same two-way check as the ready lines: the builder's bytes first, then a parse of them
// compared field by field.
TEST_P(ReplyLines, BuiltExactlyAndReadBack) {
    const ReplyCase& c = GetParam();
    EXPECT_EQ(c.line, c.exact);
    wire::Reply r;
    std::string why;
    ASSERT_TRUE(wire::ParseReply(c.line, &r, &why)) << why;
    ExpectSame(r, c.read);
}

// Error and RefusedReply give identical bytes, so ErrorReplyLine and ReplyLine of a refusal agree.
// WithOut has code 1 with ok true and an empty meaning, so neither field is derived from the
// other. NegativeCode shows that negative results survive the round trip.
INSTANTIATE_TEST_SUITE_P(
    WorkerProtocol, ReplyLines,
    ::testing::Values(
        ReplyCase{"Result", wire::ReplyLine(Result(0, true, "done")),
                  R"j({"code":0,"meaning":"done","ok":true})j", Result(0, true, "done")},
        ReplyCase{"NegativeCode", wire::ReplyLine(Result(-27, false, "no reply")),
                  R"j({"code":-27,"meaning":"no reply","ok":false})j",
                  Result(-27, false, "no reply")},
        ReplyCase{"WithOut", wire::ReplyLine(WithOut(Result(1, true, ""), "000000000000000001890")),
                  R"j({"code":1,"meaning":"","ok":true,"out":"000000000000000001890"})j",
                  WithOut(Result(1, true, ""), "000000000000000001890")},
        ReplyCase{"EmptyOut", wire::ReplyLine(WithOut(Result(0, true, "done"), "")),
                  R"j({"code":0,"meaning":"done","ok":true,"out":""})j",
                  WithOut(Result(0, true, "done"), "")},
        // What the printer sent that is not UTF-8 arrives as U+FFFD.
        ReplyCase{"OutNotUtf8", wire::ReplyLine(WithOut(Result(0, true, "done"), "1\x90\n")),
                  "{\"code\":0,\"meaning\":\"done\",\"ok\":true,\"out\":\"1\xEF\xBF\xBD\\n\"}",
                  WithOut(Result(0, true, "done"), "1\xEF\xBF\xBD\n")},
        ReplyCase{"Error", wire::ErrorReplyLine("no export Formata"),
                  R"j({"error":"no export Formata"})j", Refused("no export Formata")},
        ReplyCase{"RefusedReply", wire::ReplyLine(Refused("3 arguments, 2 given")),
                  R"j({"error":"3 arguments, 2 given"})j", Refused("3 arguments, 2 given")},
        ReplyCase{"BadRequest", wire::BadRequestLine(), R"j({"error":"bad request"})j",
                  Refused("bad request")}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- malformed lines ------------------------------------------------------------

enum class Kind { Ready, Request, Reply };

// One line that a given reader must reject; kind picks ParseReady, ParseRequest or ParseReply.
struct BadCase {
    const char* name;
    Kind kind;
    std::string line;
};

// Each case runs only the reader its kind names, so a line that one reader accepts can still be
// malformed for another.
class Malformed : public ::testing::TestWithParam<BadCase> {};

TEST_P(Malformed, IsAProtocolError) {
    const BadCase& c = GetParam();
    std::string why;
    // Starts true, so a kind that the switch does not handle leaves it true and the case fails
    // rather than passing unnoticed.
    bool ok = true;
    switch (c.kind) {
    case Kind::Ready: {
        wire::Ready r;
        ok = wire::ParseReady(c.line, &r, &why);
        break;
    }
    case Kind::Request: {
        wire::Request r;
        ok = wire::ParseRequest(c.line, &r, &why);
        break;
    }
    case Kind::Reply: {
        wire::Reply r;
        ok = wire::ParseReply(c.line, &r, &why);
        break;
    }
    }
    // The reader must refuse the line rather than accept it with defaults.
    EXPECT_FALSE(ok);
    // Every refusal must also give a reason in why, which the other tests print when a parse
    // fails.
    EXPECT_FALSE(why.empty());
}

// An array nested depth deep, e.g. depth 3 gives "[[[]]]". It is well-formed JSON but not an
// object, so both readers must refuse it, even at a depth of 100000.
std::string Nested(size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

INSTANTIATE_TEST_SUITE_P(
    WorkerProtocol, Malformed,
    ::testing::Values(
        // Not a JSON object, for each reader.
        BadCase{"ReadyEmpty", Kind::Ready, ""}, BadCase{"ReadyText", Kind::Ready, "ready"},
        BadCase{"ReadyArray", Kind::Ready, "[]"}, BadCase{"ReadyNull", Kind::Ready, "null"},
        BadCase{"ReadyCut", Kind::Ready, R"j({"pid":12,"ready":tr)j"},
        BadCase{"ReadyTwoObjects", Kind::Ready,
                R"j({"pid":1,"ready":true}{"pid":2,"ready":true})j"},
        BadCase{"ReadyNotUtf8", Kind::Ready, "{\"error\":\"\xFF\",\"ready\":false}"},
        BadCase{"ReadyDeep", Kind::Ready, Nested(100000)},
        BadCase{"RequestEmpty", Kind::Request, ""}, BadCase{"RequestNumber", Kind::Request, "42"},
        BadCase{"RequestString", Kind::Request, R"j("StatusImpressora")j"},
        BadCase{"ReplyEmpty", Kind::Reply, ""}, BadCase{"ReplyText", Kind::Reply, "OK"},
        BadCase{"ReplyArray", Kind::Reply, R"j([{"code":0,"meaning":"","ok":true}])j"},
        BadCase{"ReplyDeep", Kind::Reply, Nested(100000)},
        // Keys missing.
        BadCase{"ReadyNothing", Kind::Ready, "{}"},
        BadCase{"ReadyNoPid", Kind::Ready, R"j({"ready":true})j"},
        BadCase{"NotReadyNoError", Kind::Ready, R"j({"ready":false})j"},
        BadCase{"NotReadyCodeNoMeaning", Kind::Ready, R"j({"code":2,"error":"x","ready":false})j"},
        BadCase{"RequestNothing", Kind::Request, "{}"},
        BadCase{"RequestNoArgs", Kind::Request, R"j({"export":"StatusImpressora"})j"},
        BadCase{"RequestNoExport", Kind::Request, R"j({"args":[]})j"},
        BadCase{"ReplyNothing", Kind::Reply, "{}"},
        BadCase{"ReplyNoOk", Kind::Reply, R"j({"code":0,"meaning":""})j"},
        BadCase{"ReplyNoMeaning", Kind::Reply, R"j({"code":0,"ok":true})j"},
        BadCase{"ReplyNoCode", Kind::Reply, R"j({"meaning":"","ok":true})j"},
        // Keys of the wrong type, or out of range.
        BadCase{"ReadyAsText", Kind::Ready, R"j({"pid":1,"ready":"true"})j"},
        BadCase{"ReadyAsNumber", Kind::Ready, R"j({"pid":1,"ready":1})j"},
        BadCase{"PidAsText", Kind::Ready, R"j({"pid":"1","ready":true})j"},
        BadCase{"PidZero", Kind::Ready, R"j({"pid":0,"ready":true})j"},
        BadCase{"PidNegative", Kind::Ready, R"j({"pid":-3,"ready":true})j"},
        BadCase{"PidFraction", Kind::Ready, R"j({"pid":1.5,"ready":true})j"},
        BadCase{"PidHuge", Kind::Ready, R"j({"pid":99999999999999999999,"ready":true})j"},
        BadCase{"NotReadyErrorNumber", Kind::Ready, R"j({"error":3,"ready":false})j"},
        BadCase{"NotReadyCodeText", Kind::Ready,
                R"j({"code":"2","error":"x","meaning":"m","ready":false})j"},
        BadCase{"ExportNumber", Kind::Request, R"j({"args":[],"export":1})j"},
        BadCase{"ExportNull", Kind::Request, R"j({"args":[],"export":null})j"},
        BadCase{"ArgsText", Kind::Request, R"j({"args":"01","export":"LeRegistradores"})j"},
        BadCase{"ArgsObject", Kind::Request, R"j({"args":{"r":"01"},"export":"LeRegistradores"})j"},
        BadCase{"ArgNumber", Kind::Request, R"j({"args":[1],"export":"LeRegistradores"})j"},
        BadCase{"ArgNull", Kind::Request, R"j({"args":[null],"export":"LeRegistradores"})j"},
        BadCase{"ArgArray", Kind::Request, R"j({"args":["a",["b"]],"export":"ImprimeTexto"})j"},
        BadCase{"CodeText", Kind::Reply, R"j({"code":"0","meaning":"","ok":true})j"},
        BadCase{"CodeFraction", Kind::Reply, R"j({"code":1.0,"meaning":"","ok":true})j"},
        BadCase{"CodeAboveInt", Kind::Reply, R"j({"code":2147483648,"meaning":"","ok":true})j"},
        BadCase{"CodeBelowInt", Kind::Reply, R"j({"code":-2147483649,"meaning":"","ok":true})j"},
        BadCase{"OkAsText", Kind::Reply, R"j({"code":0,"meaning":"","ok":"true"})j"},
        BadCase{"MeaningNumber", Kind::Reply, R"j({"code":0,"meaning":7,"ok":true})j"},
        BadCase{"OutNumber", Kind::Reply, R"j({"code":0,"meaning":"","ok":true,"out":5})j"},
        BadCase{"ErrorNumber", Kind::Reply, R"j({"error":5})j"},
        BadCase{"ErrorNull", Kind::Reply, R"j({"error":null})j"},
        // A reply cannot be both a result and a refusal.
        BadCase{"CodeAndError", Kind::Reply, R"j({"code":0,"error":"x","meaning":"","ok":true})j"}),
    [](const auto& i) { return std::string(i.param.name); });

// Extra keys ("took" in the reply, "id" in the request) are skipped, and the known keys still
// parse into the same values as a line without them.
TEST(WorkerProtocol, UnknownKeysAreIgnored) {
    std::string why;
    wire::Reply r;
    ASSERT_TRUE(wire::ParseReply(R"j({"code":0,"meaning":"done","ok":true,"took":12})j", &r, &why))
        << why;
    ExpectSame(r, Result(0, true, "done"));
    wire::Request q;
    ASSERT_TRUE(wire::ParseRequest(R"j({"args":[],"export":"StatusImpressora","id":1})j", &q, &why))
        << why;
    EXPECT_EQ(q.exportName, "StatusImpressora");
}

// ---- the front's reading, against a scripted worker ------------------------------

// A shell script in a worker's place: the ready line and each reply come
// from the environment, so each case writes its own lines.
class ScriptedWorker : public ::testing::Test {
  protected:
    // The script prints the ready line at once, then reads requests. With ECFD_TEST_SILENT set,
    // the first request turns the shell into a 60-second sleep, so no reply ever comes.
    void SetUp() override {
        // ASSERT in SetUp skips the test body when the directory or script cannot be made.
        ASSERT_TRUE(MakePrivateDir(&dir_));
        script_ = dir_ + "/worker.sh";
        FILE* f = std::fopen(script_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("#!/bin/sh\n"
                   "printf '%s\\n' \"$ECFD_TEST_READY\"\n"
                   "while read -r line; do\n"
                   "  [ -n \"$ECFD_TEST_SILENT\" ] && exec sleep 60\n"
                   "  printf '%s\\n' \"$ECFD_TEST_REPLY\"\n"
                   "done\n",
                   f);
        std::fclose(f);
        // Owner-only read, write and execute, enough for WorkerLink to run it as the worker
        // program.
        ASSERT_EQ(chmod(script_.c_str(), 0700), 0);
    }
    // setenv changes the whole test process's environment, which every later script inherits, so
    // each variable is cleared before the next test.
    void TearDown() override {
        unsetenv("ECFD_TEST_READY");
        unsetenv("ECFD_TEST_REPLY");
        unsetenv("ECFD_TEST_SILENT");
        RemovePrivateDir(dir_, script_);
    }
    // The model, library, port and code page are passed along as a real worker gets them, but the
    // script ignores its arguments. The call time-out defaults to 60000 ms.
    WorkerLink Link(int callMs = 60000) {
        return WorkerLink(script_, Model::Fiskal32, "lib", "port", "cp850", callMs);
    }
    std::string dir_, script_;
};

// A well-formed not-ready line passes its own error through to Open. Any line ParseReady rejects
// becomes the one generic "the worker did not start".
TEST_F(ScriptedWorker, OpenReadsTheReadyLine) {
    struct Case {
        const char* name;
        const char* ready;
        bool opens;
        const char* err;
    };
    const Case cases[] = {
        {"Ready", R"j({"pid":4242,"ready":true})j", true, ""},
        {"NotReady", R"j({"error":"cannot load lib: gone","ready":false})j", false,
         "cannot load lib: gone"},
        {"NotJson", "ready", false, "the worker did not start"},
        {"ReadyAsText", R"j({"pid":4242,"ready":"true"})j", false, "the worker did not start"},
        {"NotAnObject", "[true]", false, "the worker did not start"},
        {"ErrorNotText", R"j({"error":1,"ready":false})j", false, "the worker did not start"},
    };
    // Each case starts a new script, so one case's ready line cannot leak into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("ECFD_TEST_READY", c.ready, 1);
        WorkerLink link = Link();
        std::string err;
        EXPECT_EQ(link.Open(&err), c.opens);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(link.IsOpen(), c.opens); // a worker that is not ready is ended
        // Ends the script before the next case replaces its ready line.
        link.Close();
    }
}

// A refusal counts as answered with code -1 and keeps the worker's text. An unreadable reply is
// not answered and ends the worker.
TEST_F(ScriptedWorker, CallReadsTheReply) {
    struct Case {
        const char* name;
        const char* reply;
        bool answered;
        int code;
        bool succeeded;
        const char* out;
        const char* errorStart; // CallResult::error begins so
        bool stillOpen;
    };
    const Case cases[] = {
        {"Result", R"j({"code":0,"meaning":"done","ok":true,"out":"0001"})j", true, 0, true, "0001",
         "", true},
        {"Failed", R"j({"code":7,"meaning":"paper out","ok":false})j", true, 7, false, "", "",
         true},
        {"Refused", R"j({"error":"no export Formata"})j", true, -1, false, "", "no export Formata",
         true},
        // Unreadable: no answer, and the worker is ended.
        {"NotJson", "done", false, 0, false, "", "the worker's answer was unreadable", false},
        {"CodeAsText", R"j({"code":"0","meaning":"","ok":true})j", false, 0, false, "",
         "the worker's answer was unreadable", false},
        {"NoOk", R"j({"code":0,"meaning":""})j", false, 0, false, "",
         "the worker's answer was unreadable", false},
        {"NotAnObject", "[0]", false, 0, false, "", "the worker's answer was unreadable", false},
        {"Empty", "", false, 0, false, "", "the worker's answer was unreadable", false},
    };
    // Set once outside the loop: every case needs the link to open, and only the reply varies.
    setenv("ECFD_TEST_READY", R"j({"pid":4242,"ready":true})j", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Read by each new script at start, so setting it before Link() is enough.
        setenv("ECFD_TEST_REPLY", c.reply, 1);
        WorkerLink link = Link();
        std::string err;
        ASSERT_TRUE(link.Open(&err)) << err;
        // The request is the same in every case; the script answers whatever it reads with
        // ECFD_TEST_REPLY.
        CallResult r = link.Call("LeRegistradores", {"01"});
        EXPECT_EQ(r.answered, c.answered);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.succeeded, c.succeeded);
        EXPECT_EQ(r.out, c.out);
        // rfind(prefix, 0) == 0 is a starts-with test. An empty errorStart matches any error, so
        // the cases that give "" do not constrain it.
        EXPECT_EQ(r.error.rfind(c.errorStart, 0), 0u) << r.error;
        // Readable replies, refusals included, keep the worker; the unreadable ones end it.
        EXPECT_EQ(link.IsOpen(), c.stillOpen);
        link.Close();
    }
}

// No reply within the call's time-out: no answer, and the worker is ended.
TEST_F(ScriptedWorker, SilenceIsNoAnswer) {
    setenv("ECFD_TEST_READY", R"j({"pid":4242,"ready":true})j", 1);
    // Makes the script go silent on its first request.
    setenv("ECFD_TEST_SILENT", "1", 1);
    // A 200 ms call time-out against the script's 60-second sleep, so the time-out is reached and
    // the test stays short.
    WorkerLink link = Link(200);
    std::string err;
    ASSERT_TRUE(link.Open(&err)) << err;
    // A call with no arguments, so the request line itself is well-formed and only the silence is
    // tested.
    CallResult r = link.Call("StatusImpressora", {});
    EXPECT_FALSE(r.answered);
    EXPECT_EQ(r.error, "the worker did not answer in time");
    // The worker that missed the time-out is ended, not kept waiting.
    EXPECT_FALSE(link.IsOpen());
}

// ---- a real worker ----------------------------------------------------------------

#if defined(ECFD_BIN) && defined(ECFD_ECFEMU_BIN) && defined(ECFD_FISKAL32_SO)

// An emulated fiskal32 printer for the test's length; its pseudo-terminal.
class RealWorker : public ::testing::Test {
  protected:
    // Skips rather than fails when any built artifact is absent. The emulator runs for the whole
    // test, and each case uses its port.
    void SetUp() override {
        if (!Executable(ECFD_BIN) || !Executable(ECFD_ECFEMU_BIN) || !Readable(ECFD_FISKAL32_SO))
            GTEST_SKIP() << "ecfd, ecfemu or libfiskal32 not built";
        std::string err;
        ASSERT_TRUE(emulator_.Start(
            {ECFD_ECFEMU_BIN, "--model", "fiskal32", "--stdin-exit", "--quiet"}, &err))
            << err;
        // The emulator's first line is taken as the port path the workers are given. It must
        // arrive within 10 s.
        ASSERT_TRUE(emulator_.ReadLine(&port_, 10000)) << "the emulator did not start";
    }

    // The worker started as `sh` starts it, its standard input `stdinFrom`:
    // its one line and its exit status.
    static void RunOnce(const std::string& model, const std::string& library,
                        const std::string& port, std::string* line, int* status) {
        // Each argument is wrapped in single quotes for sh. Standard input comes from /dev/null,
        // so the worker meets end of input right after its ready line and exits with its status.
        std::string cmd = std::string("'") + ECFD_BIN + "' worker '" + model + "' '" + library +
                          "' '" + port + "' cp850 </dev/null";
        FILE* f = popen(cmd.c_str(), "r");
        ASSERT_NE(f, nullptr);
        line->clear();
        int c;
        // Only the first line is kept; anything after it is left unread for pclose.
        while ((c = std::fgetc(f)) != EOF && c != '\n')
            *line += char(c);
        const int st = pclose(f);
        // The worker must exit normally. Death by a signal fails here, with the line for context.
        ASSERT_TRUE(WIFEXITED(st)) << line;
        *status = WEXITSTATUS(st);
    }

    // The emulator process, started in SetUp; port_ holds the line it printed first.
    Child emulator_;
    std::string port_;
};

// The ready line in each form, and the status the worker ends with: with
// its standard input closed at once, a worker that was ready ends too.
TEST_F(RealWorker, ReadyLineAndExitStatus) {
    // errorStart is a prefix, since the loader's message and the result code vary. hasCode is
    // expected only when the port was actually tried and gave a result.
    struct Case {
        const char* name;
        std::string model, library, port;
        bool ready;
        std::string errorStart;
        bool hasCode;
        int status;
    };
    // Loading and opening failures share kExitCannotServe, while an unknown model has its own
    // status. A ready worker ends with kExitDone once its input closes.
    const std::vector<Case> cases = {
        {"Ready", "fiskal32", ECFD_FISKAL32_SO, port_, true, "", false, wire::kExitDone},
        {"UnknownModel", "fiskal33", ECFD_FISKAL32_SO, port_, false, "unknown model fiskal33",
         false, wire::kExitUnknownModel},
        {"CannotLoad", "fiskal32", "/nonexistent/libfiskal32.so.1", port_, false,
         "cannot load /nonexistent/libfiskal32.so.1: ", false, wire::kExitCannotServe},
        {"PortRefused", "fiskal32", ECFD_FISKAL32_SO, "/nonexistent/tty", false,
         "cannot open /nonexistent/tty (result ", true, wire::kExitCannotServe},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string line, why;
        int status = -1;
        RunOnce(c.model, c.library, c.port, &line, &status);
        wire::Ready r;
        ASSERT_TRUE(wire::ParseReady(line, &r, &why)) << why << ": " << line;
        EXPECT_EQ(r.ready, c.ready) << line;
        EXPECT_EQ(r.error.rfind(c.errorStart, 0), 0u) << line;
        EXPECT_EQ(r.hasCode, c.hasCode) << line;
        // A pid is present exactly when the worker is ready, in every case.
        EXPECT_EQ(r.ready, r.pid > 0);
        EXPECT_EQ(status, c.status) << line;
    }
}

// Requests one after another on one worker: each reply read by the parser,
// the worker staying in step after a refusal or a line that is no request.
TEST_F(RealWorker, RequestsAndReplies) {
    // A worker kept running across all the steps, on the emulator's port.
    Child w;
    std::string err, line, why;
    ASSERT_TRUE(w.Start({ECFD_BIN, "worker", "fiskal32", ECFD_FISKAL32_SO, port_, "cp850"}, &err))
        << err;
    ASSERT_TRUE(w.ReadLine(&line, wire::kReadyTimeoutMs));
    wire::Ready ready;
    ASSERT_TRUE(wire::ParseReady(line, &ready, &why)) << why << ": " << line;
    ASSERT_TRUE(ready.ready) << line;
    // The pid in the ready line is the pid Child started, so the worker reports its own process.
    EXPECT_EQ(ready.pid, w.Pid());

    struct Step {
        const char* name;
        std::string request; // the line as sent
        bool refused;
        std::string error; // refused: exactly this
        bool hasOut;
    };
    // NotJson and ArgNotText get "bad request" rather than silence. StillInStep then gets a normal
    // status reply, which shows that each bad line drew exactly one reply.
    const std::vector<Step> steps = {
        {"Status", wire::RequestLine({"StatusImpressora", {}}), false, "", false},
        {"Register", wire::RequestLine({"LeRegistradores", {"01"}}), false, "", true},
        {"NoExport", wire::RequestLine({"Formata", {}}), true, "no export Formata", false},
        {"NotJson", "StatusImpressora", true, "bad request", false},
        {"ArgNotText", R"j({"args":[1],"export":"LeRegistradores"})j", true, "bad request", false},
        {"StillInStep", wire::RequestLine({"StatusImpressora", {}}), false, "", false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        // Each step writes one line and expects one line back within 60 s.
        ASSERT_TRUE(w.WriteLine(s.request));
        ASSERT_TRUE(w.ReadLine(&line, 60000)) << "no reply";
        wire::Reply r;
        ASSERT_TRUE(wire::ParseReply(line, &r, &why)) << why << ": " << line;
        EXPECT_EQ(r.refused, s.refused) << line;
        EXPECT_EQ(r.error, s.error) << line;
        EXPECT_EQ(r.hasOut, s.hasOut) << line;
        // Each reply that is not a refusal must have succeeded and carry a non-empty meaning.
        if (!s.refused) {
            EXPECT_TRUE(r.ok) << line;
            EXPECT_FALSE(r.meaning.empty()) << line;
        }
        if (s.hasOut) {
            // The register read is expected to come back as 21 characters.
            EXPECT_EQ(r.out.size(), 21u) << line;
        }
    }
    // Ends the worker, whose standard input is still open.
    w.Kill();
}

// The front's side on the same worker: what WorkerLink makes of the lines.
TEST_F(RealWorker, WorkerLinkReadsTheReplies) {
    // WorkerLink over the real binary, where the earlier tests used the script.
    WorkerLink link(ECFD_BIN, Model::Fiskal32, ECFD_FISKAL32_SO, port_, "cp850", 60000);
    std::string err;
    ASSERT_TRUE(link.Open(&err)) << err;
    CallResult r = link.Call("LeRegistradores", {"01"});
    EXPECT_TRUE(r.answered) << r.error;
    EXPECT_TRUE(r.succeeded) << r.meaning;
    EXPECT_EQ(r.out.size(), 21u);
    r = link.Call("Formata", {});
    EXPECT_TRUE(r.answered);
    // A refusal from a real worker reaches the front as code -1, with the worker's text as the
    // error.
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.error, "no export Formata");
    EXPECT_TRUE(link.IsOpen()); // a refusal leaves the worker running
    link.Close();

    // A library path that does not exist: Open must fail with the worker's own load error, and the
    // link must not stay open.
    WorkerLink missing(ECFD_BIN, Model::Fiskal32, "/nonexistent/libfiskal32.so.1", port_, "cp850",
                       60000);
    EXPECT_FALSE(missing.Open(&err));
    EXPECT_EQ(err.rfind("cannot load /nonexistent/libfiskal32.so.1: ", 0), 0u) << err;
    EXPECT_FALSE(missing.IsOpen());
}

#else

// Keeps a visible skipped test when the build gives no paths to the binaries.
TEST(RealWorker, Skipped) {
    GTEST_SKIP() << "built without ecfd, ecfemu or libfiskal32";
}

#endif

} // namespace
