// A child process spoken to in lines over its standard input and output. The
// one place that knows how processes are made: a Windows build gives it its
// own source beside child_posix.cpp.
#pragma once

#include <string>
#include <vector>

namespace ecfd {

class Child {
  public:
    Child() = default;
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Starts argv[0] with the rest as its arguments.
    bool Start(const std::vector<std::string>& argv, std::string* err);
    // False once the child has ended, whether it was ended here or died on
    // its own (it is then reaped: no process is left behind).
    bool Running() const;
    // One line to the child; false when it is gone.
    bool WriteLine(const std::string& line);
    // One line from the child within `timeoutMs` (negative: no limit); false on
    // end of file, an error or the time running out (`*timedOut` then true).
    bool ReadLine(std::string* line, int timeoutMs, bool* timedOut = nullptr);
    // Ends the child at once and reaps it.
    void Kill();
    long Pid() const { return pid_; }

  private:
    // Mutable: finding the child gone (and reaping it) is not a change a
    // caller asked for.
    mutable long pid_ = -1;
#if defined(_WIN32)
    mutable void *in_ = nullptr, *out_ = nullptr, *process_ = nullptr; // HANDLEs
#else
    mutable int in_ = -1, out_ = -1;
#endif
    std::string buf_;
};

// The path of this program, to start its own workers.
std::string SelfPath();
// The directory part of a path ("." when there is none); either slash on Windows.
std::string DirOf(const std::string& path);
bool Exists(const std::string& path);
bool Readable(const std::string& path);
bool Executable(const std::string& path);
long ThisProcessId();
#if defined(_WIN32)
// GetLastError's text, with its number.
std::string LastError();
// One argument quoted as the C run-time's command-line parser reads it back.
std::string QuoteArg(const std::string& a);
// A directory that only SYSTEM, the Administrators and (with
// `usersRead`) the Users reading, or else its owner, may enter: made so, or
// when it exists, given that access list. False with the reason.
bool MakeProtectedDir(const std::string& dir, bool usersRead, std::string* err);
#endif

// A fresh directory in the temporary directory that only this user can
// enter; RemovePrivateDir removes it with the one file made in it.
bool MakePrivateDir(std::string* dir);
void RemovePrivateDir(const std::string& dir, const std::string& file);

} // namespace ecfd
