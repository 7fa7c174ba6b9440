// The termios stand-in for the Win32 serial calls, over pseudo-terminal pairs.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform.h"
#include "posix/port_posix.h"
#include "pty.h"
#include "win32.h"

namespace {

// Formats each byte as two upper-case hex digits and a space, then drops the last space, so "A\n"
// gives "41 0A" and an empty string gives "". Comparing these strings makes a failure show which
// byte differs, even for NUL or bytes above 0x7F. The 4-byte buffer holds two digits, the space
// and the terminator.
std::string Hex(const std::string& s) {
    std::string out;
    char b[4];
    for (unsigned char c : s) {
        snprintf(b, sizeof b, "%02X ", c);
        out += b;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

// Opens read-write with share mode 0 and OPEN_EXISTING, as a serial port is opened. On failure it
// returns INVALID_HANDLE_VALUE and leaves the reason in GetLastError.
HANDLE Open(const char* name) {
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// Milliseconds from the pty helper's clock. Schedule offsets, deadlines and elapsed times in these
// tests all use this one time base.
long long Now() {
    return testpty::Pty::NowMs();
}

// Writes each piece at its time (ms after `t0`) from a thread.
class Schedule {
  public:
    // Each sleep is measured from t0, not from the previous write, so delays do not add up: pieces
    // at 0 and 120 ms are written at t0 and t0+120. Pieces must be in time order, and one already
    // late (wait <= 0) goes out at once. The lambda copies t0 and pieces but holds pty by
    // reference, so the Pty must outlive the Schedule.
    Schedule(testpty::Pty& pty, long long t0, std::vector<std::pair<int, std::string>> pieces)
        : thread_([&pty, t0, pieces] {
              for (const auto& p : pieces) {
                  long long wait = t0 + p.first - Now();
                  if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
                  pty.Write(p.second);
              }
          }) {}
    // Joining here means leaving the Schedule's scope waits until every piece has been written, so
    // no write runs after its case has ended.
    ~Schedule() { thread_.join(); }

  private:
    std::thread thread_;
};

// Opens the port side of a fresh pseudo-terminal pair through CreateFileA and sets it up as the
// tests expect; the test plays the device through pty. If an ASSERT fails in SetUp, gtest skips
// the body and h stays INVALID_HANDLE_VALUE for TearDown.
class SerialPort : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok()) << pty.error();
        h = Open(pty.path());
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << "GetLastError " << GetLastError();
        // As both libraries configure it: 9600 8N1 with CTS output flow control.
        DCB dcb;
        // Reading the block first keeps the port's values for every member not set below, so
        // SetCommState gets a complete block.
        ASSERT_TRUE(GetCommState(h, &dcb));
        dcb.BaudRate = 9600;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.fParity = 0;
        dcb.fOutxCtsFlow = 1;
        ASSERT_TRUE(SetCommState(h, &dcb)) << GetLastError();
    }
    void TearDown() override {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }

    // Sets only the three read fields and leaves both write time-outs at zero. For example,
    // Timeouts(0, 0, 3000) gives reads a 3 s total limit and no interval limit.
    void Timeouts(DWORD interval, DWORD multiplier, DWORD constant) {
        COMMTIMEOUTS to = {interval, multiplier, constant, 0, 0};
        ASSERT_TRUE(SetCommTimeouts(h, &to));
    }

    COMSTAT Stat(DWORD* errors = nullptr) {
        DWORD e = 0;
        COMSTAT st;
        // Filling with 0xAA means a field that ClearCommError fails to write shows up as a wrong
        // value rather than a lucky zero.
        memset(&st, 0xAA, sizeof st);
        EXPECT_TRUE(ClearCommError(h, &e, &st));
        if (errors) *errors = e;
        return st;
    }

    // Waits (up to 2 s) until the receive queue holds at least n bytes.
    DWORD WaitQueued(DWORD n) {
        // Polls cbInQue and waits up to 50 ms for input between looks. It returns the last count
        // seen, which is below n if the 2 s limit passes, so callers check the result.
        long long end = Now() + 2000;
        DWORD q = 0;
        while ((q = Stat().cbInQue) < n && Now() < end)
            PlatWaitInput(h, 50);
        return q;
    }

    std::string ReadAll(DWORD n, DWORD* got = nullptr) {
        std::string buf(n, '\0');
        // 12345 is larger than any n used here. If ReadFile never sets count, the resize below
        // empties buf, and got reports 12345 so the caller can see it.
        DWORD count = 12345;
        EXPECT_TRUE(ReadFile(h, &buf[0], n, &count, nullptr)) << GetLastError();
        if (got) *got = count;
        buf.resize(count <= n ? count : 0);
        return buf;
    }

    // pty is declared before h, so it is built first, and h is closed in TearDown while the pair
    // still exists.
    testpty::Pty pty;
    HANDLE h = INVALID_HANDLE_VALUE;
};

// Returns 256 bytes from 0 to 255, followed by 16 more, for 272 in all.
std::string EveryByte() {
    std::string s;
    for (int i = 0; i < 256; ++i)
        s += (char)i;
    // and the ones a cooked line would act on, once more in a row
    const char special[] = {'\r', '\n',       '\n', '\r', 0x03, 0x11, 0x13, 0x1a,
                            0x7f, (char)0xff, 0x04, 0x00, 0x1b, 0x1c, 0x15, 0x17};
    s.append(special, sizeof special);
    return s;
}

TEST_F(SerialPort, EveryByteValueCrossesUnchangedBothWays) {
    const std::string bytes = EveryByte();

    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, bytes.data(), (DWORD)bytes.size(), &written, nullptr));
    EXPECT_EQ(written, bytes.size());
    // Asking for one byte more than was sent means an added byte, such as a CR from output
    // processing, shows in the comparison instead of staying unread.
    std::string out = pty.Read(bytes.size() + 1, 300);
    EXPECT_EQ(Hex(out), Hex(bytes)) << "port to device";

    // With a 3 s total limit, a read that gets fewer bytes than asked for still returns instead of
    // blocking.
    Timeouts(0, 0, 3000);
    ASSERT_TRUE(pty.Write(bytes));
    std::string in = ReadAll((DWORD)bytes.size());
    EXPECT_EQ(Hex(in), Hex(bytes)) << "device to port";
    // Any byte the port side echoed back would now be waiting for the device; a 50 ms read must
    // find none.
    EXPECT_EQ(pty.Read(1, 50), "") << "nothing echoed back";
}

// The slave is first put into cooked mode, with CLOCAL and CREAD cleared, so the test shows that
// opening sets raw mode itself rather than finding it already raw.
TEST(SerialOpen, OpeningMakesTheLineRaw) {
    testpty::Pty pty;
    ASSERT_TRUE(pty.ok()) << pty.error();
    struct termios t;
    ASSERT_EQ(tcgetattr(pty.slaveFd(), &t), 0);
    t.c_iflag |= ICRNL | INLCR | IXON | IXOFF | ISTRIP;
    t.c_oflag |= OPOST | ONLCR;
    t.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    t.c_cflag &= ~(tcflag_t)(CLOCAL | CREAD);
    ASSERT_EQ(tcsetattr(pty.slaveFd(), TCSANOW, &t), 0);

    HANDLE h = Open(pty.path());
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_EQ(tcgetattr(pty.slaveFd(), &t), 0);
    // IGNCR and INPCK were not set above, but opening must leave them clear too.
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP | INPCK), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    // After opening, both CLOCAL and CREAD must be on: modem control lines are ignored and the
    // receiver is enabled.
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), (tcflag_t)(CLOCAL | CREAD));
    EXPECT_TRUE(CloseHandle(h));
}

TEST(SerialOpen, SecondOpenOfAPortFailsUntilItIsClosed) {
    testpty::Pty pty;
    ASSERT_TRUE(pty.ok()) << pty.error();
    HANDLE h = Open(pty.path());
    ASSERT_NE(h, INVALID_HANDLE_VALUE);

    // Clearing the code first means the code checked next is the one this Open set.
    SetLastError(0);
    EXPECT_EQ(Open(pty.path()), INVALID_HANDLE_VALUE) << "same process";
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);

    // Another process: 0 = refused as busy, 1 = opened, 2 = refused otherwise.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        HANDLE c = Open(pty.path());
        // _exit skips atexit handlers and stdio flushing, so the child does not run gtest's exit
        // code or repeat output buffered in the parent. The three exit codes tell a busy refusal
        // apart from success and from other errors.
        _exit(c != INVALID_HANDLE_VALUE ? 1 : GetLastError() == ERROR_SHARING_VIOLATION ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "other process";

    EXPECT_TRUE(CloseHandle(h));
    // Once the only handle is closed, the same path must open again.
    h = Open(pty.path());
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << "free again after closing";
    CloseHandle(h);
}

// Each bad name must fail with its own code. FormatMessageA then has to give that code a text:
// allocated by the call, as long as the returned length, ending in CR LF, and freed by LocalFree,
// which returns null on success.
TEST(SerialOpen, BadNamesFailWithAnErrorAndItsText) {
    const std::string tooLong(5000, 'x');
    struct Case {
        const char* name;
        DWORD error;
    } cases[] = {
        {"/dev/no-such-port", ERROR_FILE_NOT_FOUND},
        {"/no/such/dir/port", ERROR_FILE_NOT_FOUND},
        {"/tmp", ERROR_DIRECTORY}, // not "in use", not "access denied"
        {"", ERROR_PATH_NOT_FOUND},
        {nullptr, ERROR_PATH_NOT_FOUND},
        {tooLong.c_str(), ERROR_INVALID_NAME},
    };
    for (const Case& c : cases) {
        // The trace is cut to 40 characters so the 5000-character name does not flood the output.
        // A null name is traced as "(null)" because building a std::string from nullptr is
        // undefined.
        SCOPED_TRACE(c.name ? std::string(c.name).substr(0, 40) : "(null)");
        SetLastError(0);
        EXPECT_EQ(Open(c.name), INVALID_HANDLE_VALUE);
        DWORD code = GetLastError();
        EXPECT_EQ(code, c.error);

        char* text = nullptr;
        DWORD len = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM,
                                   nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                   (LPSTR)&text, 0, nullptr);
        ASSERT_GT(len, 2u);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(strlen(text), len);
        EXPECT_EQ(std::string(text).substr(len - 2), "\r\n");
        EXPECT_EQ(LocalFree(text), nullptr);
    }
}

// As CreateFileA does on Windows, a name that is no serial line opens; every
// serial call on it then fails with ERROR_INVALID_FUNCTION, and nothing is
// ever written to it.
TEST(SerialOpen, NamesThatAreNoSerialLineOpenButRefuseEverySerialCall) {
    char file[] = "/tmp/not_a_port_XXXXXX";
    // mkstemp creates a uniquely named empty file. Only the name is needed, so the descriptor is
    // closed at once and the file is reopened through Open.
    int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    close(fd);
    for (const char* name : {"/dev/null", (const char*)file}) {
        SCOPED_TRACE(name);
        HANDLE h = Open(name);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DCB dcb = {};
        COMMTIMEOUTS to = {};
        COMSTAT st = {};
        DWORD n = 0, flags = 0;
        char buf[4] = "abc";
        // Each call is wrapped in a std::function so one loop can check its result and error code
        // and report it by name.
        const std::vector<std::pair<const char*, std::function<BOOL()>>> calls = {
            {"SetupComm", [&] { return SetupComm(h, 1024, 1024); }},
            {"GetCommState", [&] { return GetCommState(h, &dcb); }},
            {"SetCommState", [&] { return SetCommState(h, &dcb); }},
            {"GetCommTimeouts", [&] { return GetCommTimeouts(h, &to); }},
            {"SetCommTimeouts", [&] { return SetCommTimeouts(h, &to); }},
            {"PurgeComm", [&] { return PurgeComm(h, PURGE_RXCLEAR); }},
            {"ClearCommError", [&] { return ClearCommError(h, &flags, &st); }},
            {"WriteFile", [&] { return WriteFile(h, buf, 3, &n, nullptr); }},
            {"ReadFile", [&] { return ReadFile(h, buf, 3, &n, nullptr); }},
        };
        for (const auto& c : calls) {
            SetLastError(0);
            EXPECT_FALSE(c.second()) << c.first;
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_FUNCTION) << c.first;
        }
        // The handle must expose no descriptor, so input waits have nothing to poll on it.
        EXPECT_EQ(standin::PortFd(h), -1) << "no waits on it";
        EXPECT_TRUE(CloseHandle(h));
    }
    struct stat sb;
    // The file must still be empty after the WriteFile attempts above.
    ASSERT_EQ(stat(file, &sb), 0);
    EXPECT_EQ(sb.st_size, 0) << "a frame reached the file";
    unlink(file);
}

TEST(SerialOpen, ComNamesMapToTtySDevices) {
    struct Case {
        const char* name;
        const char* path;
    } cases[] = {
        {"COM1", "/dev/ttyS0"},
        {"com2", "/dev/ttyS1"},
        {"COM10", "/dev/ttyS9"},
        {"\\\\.\\COM12", "/dev/ttyS11"},
        {"COM3:", "/dev/ttyS2"},
        {"COM0", "COM0"},
        {"COM1x", "COM1x"},
        {"COM", "COM"},
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"/dev/pts/7", "/dev/pts/7"},
    };
    for (const Case& c : cases) {
        char out[64];
        ASSERT_TRUE(standin::DevicePath(c.name, out, sizeof out)) << c.name;
        EXPECT_STREQ(out, c.path) << c.name;
    }
    char tiny[6];
    // "/dev/ttyS0" needs 11 bytes with its terminator, so a 6-byte buffer must make DevicePath
    // return false.
    EXPECT_FALSE(standin::DevicePath("COM1", tiny, sizeof tiny));
}

// Each refused block must fail with ERROR_INVALID_PARAMETER and leave GetCommState's result byte
// for byte as before. memcmp covers the whole DCB, bit fields included.
TEST_F(SerialPort, SetCommStateRefusesLinesTheDeviceCannotCarry) {
    DCB before;
    ASSERT_TRUE(GetCommState(h, &before));
    struct Case {
        const char* what;
        DWORD baud;
        BYTE size, parity, stop;
    } cases[] = {
        {"rate 0 (would hang up)", 0, 8, NOPARITY, ONESTOPBIT},
        {"rate 12345", 12345, 8, NOPARITY, ONESTOPBIT},
        {"rate 14400", 14400, 8, NOPARITY, ONESTOPBIT},
        {"4 data bits", 9600, 4, NOPARITY, ONESTOPBIT},
        {"9 data bits", 9600, 9, NOPARITY, ONESTOPBIT},
        {"parity 5", 9600, 8, 5, ONESTOPBIT},
        {"stop bits 3", 9600, 8, NOPARITY, 3},
        {"1.5 stop bits with 8 data bits", 9600, 8, NOPARITY, ONE5STOPBITS},
        {"2 stop bits with 5 data bits", 9600, 5, NOPARITY, TWOSTOPBITS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DCB dcb = before;
        dcb.BaudRate = c.baud;
        dcb.ByteSize = c.size;
        dcb.Parity = c.parity;
        dcb.StopBits = c.stop;
        SetLastError(0);
        EXPECT_FALSE(SetCommState(h, &dcb));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        DCB now;
        ASSERT_TRUE(GetCommState(h, &now));
        EXPECT_EQ(memcmp(&now, &before, sizeof now), 0) << "state unchanged";
    }
}

// Tests TermiosFromDcb without a device. A termios that starts with every cooked and format bit
// set must keep only what the DCB asks for. One and a half stop bits with 5 data bits become
// CSTOPB, mark parity becomes PARENB|PARODD|CMSPAR, and space parity becomes PARENB|CMSPAR.
// c_iflag must end up 0 even though fOutX and fInX are set, and HUPCL stays set.
TEST(SerialLine, DcbSettingsMapOntoTermios) {
    struct Case {
        DWORD baud;
        BYTE size, parity, stop;
        bool cts;
        speed_t speed;
        tcflag_t csize, parityBits, stopBit;
    } cases[] = {
        {9600, 8, NOPARITY, ONESTOPBIT, true, B9600, CS8, 0, 0},
        {115200, 7, EVENPARITY, TWOSTOPBITS, false, B115200, CS7, PARENB, CSTOPB},
        {1200, 5, ODDPARITY, ONE5STOPBITS, true, B1200, CS5, PARENB | PARODD, CSTOPB},
        {19200, 6, MARKPARITY, ONESTOPBIT, false, B19200, CS6, PARENB | PARODD | CMSPAR, 0},
        {57600, 8, SPACEPARITY, ONESTOPBIT, false, B57600, CS8, PARENB | CMSPAR, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baud);
        DCB dcb = {};
        dcb.BaudRate = c.baud;
        dcb.ByteSize = c.size;
        dcb.Parity = c.parity;
        dcb.StopBits = c.stop;
        dcb.fOutxCtsFlow = c.cts;
        dcb.fOutX = 1; // software flow control stays off: 0x11 and 0x13 are data
        dcb.fInX = 1;
        // Start from a cooked line with every format bit set.
        struct termios t;
        memset(&t, 0, sizeof t);
        t.c_iflag = ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP | INPCK | BRKINT;
        t.c_oflag = OPOST | ONLCR;
        t.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
        t.c_cflag = CS8 | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | HUPCL;
        ASSERT_TRUE(standin::TermiosFromDcb(dcb, &t));
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(cfgetispeed(&t), c.speed);
        EXPECT_EQ(t.c_cflag & CSIZE, c.csize);
        EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR), c.parityBits);
        EXPECT_EQ(t.c_cflag & CSTOPB, c.stopBit);
        EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.cts);
        EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD | HUPCL), (tcflag_t)(CLOCAL | CREAD | HUPCL));
        EXPECT_EQ(t.c_iflag, 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    }
}

// Speed, stop bits and CRTSCTS must reach the slave's termios. GetCommState must then return the
// very block that was set, including members that have no termios meaning.
TEST_F(SerialPort, SetCommStateReachesTheLineAndGetCommStateReturnsTheBlock) {
    // A pseudo-terminal carries only 8 bits without parity.
    struct Case {
        DWORD baud;
        BYTE stop;
        bool cts;
        speed_t speed;
    } cases[] = {
        {9600, ONESTOPBIT, true, B9600},
        {115200, TWOSTOPBITS, false, B115200},
        {1200, ONESTOPBIT, false, B1200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baud);
        DCB dcb;
        ASSERT_TRUE(GetCommState(h, &dcb));
        dcb.BaudRate = c.baud;
        dcb.StopBits = c.stop;
        dcb.fOutxCtsFlow = c.cts;
        // Members without a termios meaning are kept as given (DTR and RTS
        // have no lines to set on a pseudo-terminal).
        dcb.fDtrControl = DTR_CONTROL_DISABLE;
        dcb.XonLim = 77;
        dcb.XonChar = 0x55;
        dcb.EvtChar = 0x7e;
        ASSERT_TRUE(SetCommState(h, &dcb)) << GetLastError();
        DCB back;
        ASSERT_TRUE(GetCommState(h, &back));
        EXPECT_EQ(memcmp(&back, &dcb, sizeof dcb), 0);

        struct termios t;
        ASSERT_EQ(tcgetattr(pty.slaveFd(), &t), 0);
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(t.c_cflag & CSTOPB, c.stop == TWOSTOPBITS ? (tcflag_t)CSTOPB : 0u);
        EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.cts);
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
    }
}

// Seven data bits with even parity are asked for. The pseudo-terminal keeps 8N1, so the call must
// fail and put the old line back: 9600 with CRTSCTS, as SetUp set it.
TEST_F(SerialPort, SetCommStateRefusesAFormatTheDeviceDropsSilently) {
    DCB before;
    ASSERT_TRUE(GetCommState(h, &before));
    DCB dcb = before;
    dcb.ByteSize = 7;
    dcb.Parity = EVENPARITY;
    SetLastError(0);
    EXPECT_FALSE(SetCommState(h, &dcb)) << "a pseudo-terminal forces 8 bits, no parity";
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    DCB now;
    ASSERT_TRUE(GetCommState(h, &now));
    EXPECT_EQ(memcmp(&now, &before, sizeof now), 0);
    struct termios t;
    ASSERT_EQ(tcgetattr(pty.slaveFd(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), (speed_t)B9600) << "the old settings are back";
    EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
}

// A fresh port has all five fields at zero, values set come back unchanged, and a read triple of
// MAXDWORD values is refused, as are null pointers.
TEST_F(SerialPort, TimeoutsAreKeptAndTheImpossibleTripleRefused) {
    COMMTIMEOUTS to;
    ASSERT_TRUE(GetCommTimeouts(h, &to));
    COMMTIMEOUTS zero = {0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(&to, &zero, sizeof to), 0) << "a fresh port has none";

    COMMTIMEOUTS set = {100, 100, 10000, 3, 4};
    ASSERT_TRUE(SetCommTimeouts(h, &set));
    ASSERT_TRUE(GetCommTimeouts(h, &to));
    EXPECT_EQ(memcmp(&to, &set, sizeof to), 0);

    COMMTIMEOUTS bad = {MAXDWORD, MAXDWORD, MAXDWORD, 0, 0};
    EXPECT_FALSE(SetCommTimeouts(h, &bad));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(SetCommTimeouts(h, nullptr));
    EXPECT_FALSE(GetCommTimeouts(h, nullptr));
}

// The read rules of COMMTIMEOUTS in real time. Each case ends at a time the
// rule fixes (`endMs` after the start, bytes written by a schedule); the read
// must not end earlier, and may end somewhat later on a busy machine.
TEST_F(SerialPort, ReadEndsWhereTheTimeoutRulesSay) {
    const DWORD M = MAXDWORD;
    struct Case {
        const char* what;
        COMMTIMEOUTS to;
        DWORD count;
        std::string queued; // in the queue before the read starts
        std::vector<std::pair<int, std::string>> schedule;
        std::string expect;
        int endMs;
    } cases[] = {
        {"total = multiplier * count + constant runs out", {0, 10, 100, 0, 0}, 5, "", {}, "", 150},
        {"multiplier alone", {0, 20, 0, 0, 0}, 5, "", {}, "", 100},
        {"interval ends a read after the first byte",
         {50, 0, 0, 0, 0},
         10,
         "",
         {{0, "abc"}},
         "abc",
         50},
        {"interval does not run before the first byte", {50, 0, 300, 0, 0}, 10, "", {}, "", 300},
        {"interval restarts at every byte",
         {80, 0, 0, 0, 0},
         10,
         "",
         {{0, "a"}, {40, "b"}, {80, "c"}, {120, "d"}},
         "abcd",
         200},
        {"total caps a trickle the interval would allow",
         {150, 0, 250, 0, 0},
         10,
         "",
         {{0, "a"}, {100, "b"}, {200, "c"}, {300, "d"}},
         "abc",
         250},
        {"count met ends the read", {0, 0, 5000, 0, 0}, 4, "", {{0, "wxyz"}}, "wxyz", 0},
        {"all zero blocks until the count",
         {0, 0, 0, 0, 0},
         4,
         "",
         {{0, "ab"}, {120, "cd"}},
         "abcd",
         120},
        {"MAXDWORD interval returns at once when empty", {M, 0, 0, 0, 0}, 4, "", {}, "", 0},
        {"MAXDWORD interval returns what is queued", {M, 0, 0, 0, 0}, 10, "abc", {}, "abc", 0},
        {"MAXDWORD forms return at the first bytes",
         {M, M, 500, 0, 0},
         10,
         "",
         {{80, "ab"}},
         "ab",
         80},
        {"MAXDWORD forms return queued bytes at once", {M, M, 500, 0, 0}, 10, "q", {}, "q", 0},
        {"MAXDWORD forms give up after the constant", {M, M, 120, 0, 0}, 10, "", {}, "", 120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing the receive queue first means bytes left over from the previous case, such as a
        // late piece written after its read ended, do not count here.
        ASSERT_TRUE(PurgeComm(h, PURGE_RXCLEAR));
        if (!c.queued.empty()) {
            ASSERT_TRUE(pty.Write(c.queued));
            // Waiting until the queued bytes are in the port's receive queue ensures the cases
            // that return at once find them there.
            ASSERT_GE(WaitQueued((DWORD)c.queued.size()), c.queued.size());
        }
        COMMTIMEOUTS to = c.to;
        ASSERT_TRUE(SetCommTimeouts(h, &to));
        std::string got;
        long long t0 = Now(), elapsed;
        {
            // The block ends before the checks, so the writer's destructor joins it and any late
            // pieces have been written by then.
            Schedule writer(pty, t0, c.schedule);
            got = ReadAll(c.count);
            elapsed = Now() - t0;
        }
        EXPECT_EQ(got, c.expect);
        // The lower bound allows 1 ms for clock rounding; the upper bound allows 250 ms of
        // scheduling delay.
        EXPECT_GE(elapsed, c.endMs - 1);
        EXPECT_LE(elapsed, c.endMs + 250);
        // Discards anything the port side sent toward the device during the case.
        pty.Drain(0);
    }
}

TEST_F(SerialPort, ZeroCountsReturnAtOnce) {
    // Zero-byte reads and writes must succeed and set the count to 0 without waiting; n starts at
    // 99 to show it was written.
    Timeouts(0, 0, 0); // a read of 1 byte would block for ever
    char b;
    DWORD n = 99;
    EXPECT_TRUE(ReadFile(h, &b, 0, &n, nullptr));
    EXPECT_EQ(n, 0u);
    n = 99;
    EXPECT_TRUE(WriteFile(h, &b, 0, &n, nullptr));
    EXPECT_EQ(n, 0u);
}

TEST_F(SerialPort, WriteTimeoutEndsAWriteTheDeviceDoesNotTake) {
    // Only the write constant is set, so each write may take 100 ms. With 1 MiB and no reader, the
    // write stops short, and it still returns TRUE with the partial count.
    COMMTIMEOUTS to = {0, 0, 0, 0, 100};
    ASSERT_TRUE(SetCommTimeouts(h, &to));
    // Nobody reads the master: the pair's buffers fill and the write stalls.
    std::string big(1 << 20, 'w');
    DWORD written = 0;
    long long t0 = Now();
    EXPECT_TRUE(WriteFile(h, big.data(), (DWORD)big.size(), &written, nullptr));
    long long elapsed = Now() - t0;
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, big.size());
    EXPECT_GE(elapsed, 99);
    EXPECT_LE(elapsed, 1000);
    // The device side must then receive exactly the number of bytes WriteFile reported.
    EXPECT_EQ(pty.Drain(50), written) << "exactly the counted bytes went out";
}

TEST_F(SerialPort, ReceivePurgeDropsQueuedInputOnly) {
    ASSERT_TRUE(pty.Write("abc"));
    ASSERT_EQ(WaitQueued(3), 3u);
    // Transmit purges and both aborts must leave the three received bytes in the queue.
    ASSERT_TRUE(PurgeComm(h, PURGE_TXCLEAR | PURGE_TXABORT | PURGE_RXABORT));
    EXPECT_EQ(Stat().cbInQue, 3u) << "transmit purge and aborts leave the input";

    ASSERT_TRUE(PurgeComm(h, PURGE_RXCLEAR));
    EXPECT_EQ(Stat().cbInQue, 0u);
    // With a MAXDWORD interval and zero totals, a read returns at once with what is queued:
    // nothing, after the purge.
    Timeouts(MAXDWORD, 0, 0);
    EXPECT_EQ(ReadAll(10), "");

    ASSERT_TRUE(pty.Write("d"));
    Timeouts(0, 0, 2000);
    EXPECT_EQ(ReadAll(1), "d") << "bytes after the purge arrive";

    SetLastError(0);
    // A mask outside those PurgeComm accepts must fail with ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(PurgeComm(h, 0x10));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST_F(SerialPort, ClearCommErrorReportsTheQueues) {
    ASSERT_TRUE(pty.Write("12345"));
    ASSERT_EQ(WaitQueued(5), 5u);
    DWORD errors = 99;
    // Five bytes are queued and no errors are reported. fCtsHold must stay 0 even though SetUp
    // turned CTS flow on.
    COMSTAT st = Stat(&errors);
    EXPECT_EQ(st.cbInQue, 5u);
    EXPECT_EQ(errors, 0u) << "a pseudo-terminal has no line errors";
    EXPECT_EQ(st.fCtsHold, 0u) << "no modem lines, so never held, though CTS flow is on";

    Timeouts(0, 0, 1000);
    EXPECT_EQ(ReadAll(2), "12");
    // Reading two of the five bytes leaves three in the queue.
    EXPECT_EQ(Stat().cbInQue, 3u);

    // A pseudo-terminal hands written bytes straight to the other side: its
    // transmit queue reads empty once written.
    DWORD written;
    ASSERT_TRUE(WriteFile(h, "xy", 2, &written, nullptr));
    EXPECT_EQ(pty.Read(2, 1000), "xy");
    EXPECT_EQ(Stat().cbOutQue, 0u);

    // Both out-pointers may be null.
    EXPECT_TRUE(ClearCommError(h, nullptr, nullptr));
}

TEST_F(SerialPort, AVanishedDeviceFailsReadsAndWritesWithoutWaitingOrSpinning) {
    Timeouts(0, 0, 3000);
    // After the device side hangs up, the read must fail at once with ERROR_IO_DEVICE and a count
    // of 0, not wait out the 3 s total; the write must fail too.
    pty.HangUp();
    long long t0 = Now();
    char buf[4];
    DWORD n = 99;
    SetLastError(0);
    EXPECT_FALSE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_DEVICE);
    EXPECT_LT(Now() - t0, 1500) << "not the whole total time-out";
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));

    // PlatWaitInput sleeps the time out instead of returning at once, so a
    // caller polling in a loop does not spin.
    t0 = Now();
    // Polling the vanished port must still take about the full 150 ms.
    PlatWaitInput(h, 150);
    EXPECT_GE(Now() - t0, 140);
}

// Covers a null handle, INVALID_HANDLE_VALUE, a closed handle and a pointer to a plain int. Every
// function must return FALSE with ERROR_INVALID_HANDLE, and the count and error outputs must be
// set to 0.
TEST(SerialHandles, EveryFunctionFailsCleanlyOnABadHandle) {
    testpty::Pty pty;
    ASSERT_TRUE(pty.ok()) << pty.error();
    HANDLE closed = Open(pty.path());
    ASSERT_NE(closed, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(CloseHandle(closed));
    int local = 0;
    struct Case {
        const char* what;
        HANDLE h;
    } cases[] = {
        {"null", nullptr},
        {"INVALID_HANDLE_VALUE", INVALID_HANDLE_VALUE},
        {"closed", closed},
        {"not a handle", &local},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DCB dcb = {};
        COMMTIMEOUTS to = {};
        COMSTAT st = {};
        DWORD n = 99, errors = 99;
        char buf[4] = {};
        // Resetting the last error after each check means the next call's code is its own and not
        // left over from an earlier call.
        auto fails = [](const char* fn, BOOL r) {
            EXPECT_FALSE(r) << fn;
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE) << fn;
            SetLastError(0);
        };
        fails("SetupComm", SetupComm(c.h, 64, 64));
        fails("GetCommState", GetCommState(c.h, &dcb));
        fails("SetCommState", SetCommState(c.h, &dcb));
        fails("GetCommTimeouts", GetCommTimeouts(c.h, &to));
        fails("SetCommTimeouts", SetCommTimeouts(c.h, &to));
        fails("PurgeComm", PurgeComm(c.h, PURGE_RXCLEAR));
        fails("ClearCommError", ClearCommError(c.h, &errors, &st));
        EXPECT_EQ(errors, 0u);
        fails("WriteFile", WriteFile(c.h, buf, 1, &n, nullptr));
        EXPECT_EQ(n, 0u);
        // Reset so ReadFile must itself write 0, not just leave WriteFile's 0 in place.
        n = 99;
        fails("ReadFile", ReadFile(c.h, buf, 1, &n, nullptr));
        EXPECT_EQ(n, 0u);
        fails("CloseHandle", CloseHandle(c.h));
        long long t0 = Now();
        // Unlike a hung-up port, a bad handle must make PlatWaitInput return at once instead of
        // sleeping out the 2 s.
        PlatWaitInput(c.h, 2000);
        EXPECT_LT(Now() - t0, 1000) << "PlatWaitInput returns at once";
    }
}

} // namespace
