// A program started by a test: its standard input is a pipe the test holds,
// its standard output and error are collected as they come, and it is ended
// (standard input closed, then SIGKILL if it must) when the test is done.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace specdbi_test {

class ChildProcess {
  public:
    // Starts `program` with `args`; the environment is this process's, with
    // the "NAME=VALUE" entries of `environment` added or replacing its own.
    // `ownGroup`: in a process group of its own, for a program the test stops
    // (SIGSTOP). A stopped process in the test runner's group would get
    // SIGHUP and then SIGCONT from the kernel whenever a process's exit
    // leaves that group orphaned, which the runner's layout decides; its own
    // group stays joined to this process, its parent, in the same session.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& environment = {}, bool ownGroup = false);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid_; }

    // True once a line of standard output contains `text`, counting lines
    // seen so far; false when `wait` passes first or the program ends.
    bool WaitForLine(const std::string& text, std::chrono::milliseconds wait, int occurrences = 1);
    int CountLines(const std::string& text);
    // Waits until standard error contains `text` (`occurrences` times).
    bool WaitForError(const std::string& text, std::chrono::milliseconds wait, int occurrences = 1);
    // How often standard error holds `text` so far.
    int CountErrors(const std::string& text);
    std::string Output();
    std::string Errors();

    // Writes `line` and a newline to its standard input.
    bool WriteLine(const std::string& line);
    // Closes standard input and waits for the exit status (-1 when it had to
    // be killed, 128+signal when a signal ended it).
    int Stop(std::chrono::milliseconds wait = std::chrono::seconds(10));
    void Kill(int signal);
    // Waits for it to end after a Kill, and for what it wrote to be collected;
    // its status as Stop says.
    int Wait(std::chrono::milliseconds wait = std::chrono::seconds(10));

  private:
    void Collect(int fd, std::string& into);

    pid_t pid_ = -1;
    int input_ = -1;
    int status_ = 0;
    bool reaped_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    std::string errors_;
    bool outputDone_ = false;
    bool errorsDone_ = false;
    std::thread outputReader_;
    std::thread errorReader_;
};

// The folder of the test programs (where this test program runs from).
std::string ProgramFolder();

}  // namespace specdbi_test
