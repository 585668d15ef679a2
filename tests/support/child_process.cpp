/*
 * Starts a child over pipes and keeps one log of its command, input, output lines and end. A
 * reader thread cuts what arrives into lines, logs them under m_mutex and wakes callers waiting on
 * m_changed. ReadLine and WaitFor use lines up through a position per stream, while Seen looks
 * over the log without moving it. m_dropped turns these positions into indexes once old entries
 * are trimmed. Wait and Kill reap the child; Finish also stops the reader, and the destructor runs
 * it.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace korvane::test_support {

namespace {

using std::chrono::milliseconds;

struct Pipe {
    UniqueFd read, write;
};

std::optional<Pipe> MakePipe() {
    int fds[2];
    // Close-on-exec is set as the pipe is made, so a child started meanwhile by another thread
    // cannot inherit an end and hold off end of file.
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The slot of a stream in m_next and m_open; Read keeps its descriptors in the same order.
size_t Index(Stream stream) { return stream == Stream::Out ? 0 : 1; }

// A deadline that has passed gives 0, never a negative wait; fractions of a millisecond are cut
// off.
milliseconds Left(Clock::time_point until) {
    return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(until - Clock::now()));
}

// This process's environment with env added, or put in place of what it names.
std::vector<std::string> Environment(const Env& env) {
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string var = *e;
        bool overridden = false;
        // The "=" belongs to the comparison, so overriding HOME leaves HOMEDIR alone.
        for (const auto& kv : env) overridden = overridden || var.rfind(kv.first + "=", 0) == 0;
        if (!overridden) vars.push_back(var);
    }
    for (const auto& [key, value] : env) vars.push_back(key + "=" + value);
    return vars;
}

// The programs the suites and benchmarks start and the Debian package of each
// (scripts/packages.txt).
const char* PackageOf(const std::string& program) {
    if (program == "sipp") return "sip-tester";
    if (program == "baresip") return "baresip-core";
    if (program == "nft") return "nftables";
    if (program == "gst-launch-1.0") return "gstreamer1.0-tools";
    return nullptr;
}

// A name with a slash is tested as a path; others are sought along PATH, where an empty entry
// means the current directory: "/usr/bin::/opt" tries /usr/bin, then ".", then /opt.
bool Executable(const std::string& program) {
    if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
    // The bound includes the size itself so that a trailing colon still yields its empty entry:
    // for "/a:" the second round starts at 3, the size.
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = std::min(dirs.find(':', start), dirs.size());
        std::string dir(dirs.substr(start, end - start));
        if (access(((dir.empty() ? "." : dir) + "/" + program).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

std::string MissingProgram(const std::string& program) {
    if (Executable(program)) return {};
    const char* package = PackageOf(program);
    return program + " is not installed" +
           (package != nullptr ? std::string(" (Debian package ") + package + ", in scripts/packages.txt)"
                               : std::string(" (not found on PATH)"));
}

LineMatch Containing(std::string text) {
    // The text moves into the matcher, which can therefore outlive the caller's string.
    return [text = std::move(text)](std::string_view line) { return line.find(text) != std::string_view::npos; };
}

LineMatch StartingWith(std::string prefix) {
    return [prefix = std::move(prefix)](std::string_view line) { return line.starts_with(prefix); };
}

ChildProcess::ChildProcess(Options options) : m_keepRead(options.keepRead) {
    if (options.argv.empty()) return;
    // Said at once, rather than left to a test that waits for the child's output.
    if (std::string missing = MissingProgram(options.argv[0]); !missing.empty()) {
        std::fprintf(stderr, "%s\n", missing.c_str());
        std::lock_guard lock(m_mutex);
        Log(Kind::Err, missing);
        // Logged as a shell would report a command it cannot find, and no process or reader is
        // started.
        Log(Kind::End, "exit 127");
        return;
    }
    auto in = MakePipe(), out = MakePipe(), err = MakePipe();
    m_wake.Reset(eventfd(0, EFD_CLOEXEC));
    UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!in || !out || !err || !m_wake || !null) return;
    // Everything the child needs is prepared before fork: only async-signal-safe calls after it.
    std::vector<char*> args;
    // These pointers reach into options.argv, and those in envp into vars, so neither may change
    // before the fork.
    for (std::string& a : options.argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> vars = Environment(options.env);
    std::vector<char*> envp;
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    auto target = [&](Route route, const Pipe& pipe) {
        // -1 means that the child keeps the descriptor it inherits.
        return route == Route::Discard ? null.Get() : route == Route::Inherit ? -1 : pipe.write.Get();
    };
    int outFd = target(options.out, *out);
    int errFd = options.err == Route::Merge ? -1 : target(options.err, *err);
    pid_t parent = getpid();
    m_pid = fork();
    if (m_pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before prctl took effect would trigger no signal; a changed parent
        // pid gives that case away.
        if (getppid() != parent) _exit(127);
        dup2(in->read.Get(), 0);
        if (outFd >= 0) dup2(outFd, 1);
        // Descriptor 1 must already be in place, since Merge copies wherever it points now.
        if (options.err == Route::Merge) dup2(1, 2);
        else if (errFd >= 0) dup2(errFd, 2);
        execvpe(args[0], args.data(), envp.data());
        // _exit leaves out the exit handlers and buffered output copied from the parent, which
        // exit would run and flush a second time.
        _exit(127);
    }
    if (m_pid < 0) return;
    std::string command = "$";
    for (const std::string& a : options.argv) command += " " + a;
    Log(Kind::Command, command);
    m_in = std::move(in->write);
    // Only what the child writes into our pipes is read; the other ends close with it.
    bool readOut = options.out == Route::Read || options.out == Route::Merge;
    bool readErr = options.err == Route::Read;
    // Set before the thread starts: set later, it could undo the reader's own false and leave
    // ReadLine waiting for a stream that has ended.
    m_open = {readOut, readErr};
    m_reader = std::thread(&ChildProcess::Read, this, readOut ? std::move(out->read) : UniqueFd(),
                           readErr ? std::move(err->read) : UniqueFd());
}

ChildProcess::~ChildProcess() { Finish(); }

void ChildProcess::Read(UniqueFd out, UniqueFd err) {
    std::array<UniqueFd*, 2> fds{&out, &err};
    std::array<std::string, 2> pending;
    char chunk[8192];
    for (;;) {
        pollfd polled[3] = {{out.Get(), POLLIN, 0}, {err.Get(), POLLIN, 0}, {m_wake.Get(), POLLIN, 0}};
        if (poll(polled, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        bool any = false;
        for (size_t i = 0; i < 2; ++i) {
            // Hang-up and error count too, since a closed pipe may report no POLLIN and its end
            // shows only when read.
            if (!*fds[i] || (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            any = true;
            ssize_t n = read(fds[i]->Get(), chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            // Lines completed by this chunk share one time, that of the read rather than of the
            // child's writing.
            Clock::time_point now = Clock::now();
            std::lock_guard lock(m_mutex);
            if (n <= 0) {
                fds[i]->Reset();
                m_open[i] = false;
            } else {
                pending[i].append(chunk, static_cast<size_t>(n));
                TakeLines(pending[i], i == 0 ? Stream::Out : Stream::Err, now);
            }
            m_changed.notify_all();
        }
        if (!out && !err) break;
        // Asked to stop: what a child left behind has been read once the pipes are quiet.
        if (!any && (polled[2].revents & POLLIN) != 0) break;
    }
    // A stop or a poll error can end the loop with streams still marked open; clearing them lets
    // waiting callers return instead of sitting out their timeouts.
    std::lock_guard lock(m_mutex);
    m_open = {false, false};
    m_changed.notify_all();
}

// Either character ends a line and empty lines are skipped, so "\r\n" counts once. "a\r\nb\rc"
// logs "a" and "b" and leaves "c" in pending for the next chunk.
void ChildProcess::TakeLines(std::string& pending, Stream stream, Clock::time_point at) {
    size_t start = 0;
    for (size_t end; (end = pending.find_first_of("\r\n", start)) != std::string::npos; start = end + 1)
        if (end > start) Log(stream == Stream::Out ? Kind::Out : Kind::Err, pending.substr(start, end - start), at);
    pending.erase(0, start);
}

// Needs m_mutex held, except in the constructor before the reader thread exists.
void ChildProcess::Log(Kind kind, std::string text, Clock::time_point at) {
    m_log.push_back({kind, {std::move(text), at}});
    Trim();
}

void ChildProcess::Trim() {
    if (!m_keepRead) return;
    // Unread lines stay, however many: only what was read, or is not a line, goes.
    while (m_log.size() > *m_keepRead) {
        Kind kind = m_log.front().kind;
        // m_dropped is also the log position of the front entry, which is unread if its stream's
        // m_next has not passed it. With a limit of 1 and unread lines at positions 1 and 2, both
        // stay; once ReadLine takes the first, m_next is 2 and position 1 goes.
        bool unread = (kind == Kind::Out && m_dropped >= m_next[0]) || (kind == Kind::Err && m_dropped >= m_next[1]);
        if (unread) break;
        m_log.pop_front();
        ++m_dropped;
    }
}

// Needs m_mutex held. Skips entries of other kinds and leaves the position behind the line it
// returns.
std::optional<OutputLine> ChildProcess::TakeNext(Stream stream) {
    Kind kind = stream == Stream::Out ? Kind::Out : Kind::Err;
    size_t& next = m_next[Index(stream)];
    size_t end = m_dropped + m_log.size();
    for (next = std::max(next, m_dropped); next < end; ++next) {
        const Entry& entry = m_log[next - m_dropped];
        if (entry.kind != kind) continue;
        // Copied, because Trim may remove the entry; the position moves on first so that Trim sees
        // the line as read.
        OutputLine line = entry.line;
        ++next;
        Trim();
        return line;
    }
    return std::nullopt;
}

bool ChildProcess::Send(const std::string& line) {
    if (!m_in) return false;
    {
        // Logged before the write, so the input stands ahead of any answer to it in the
        // transcript.
        std::lock_guard lock(m_mutex);
        Log(Kind::Input, line);
    }
    std::string data = line + "\n";
    // A partial write counts as failure.
    return write(m_in.Get(), data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

void ChildProcess::CloseInput() { m_in.Reset(); }

std::optional<OutputLine> ChildProcess::ReadLine(Stream stream, milliseconds timeout) {
    auto until = Clock::now() + timeout;
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (auto line = TakeNext(stream)) return line;
        // Tested after the log, so lines that came before the stream closed are still delivered.
        if (!m_open[Index(stream)]) return std::nullopt;
        // One last look, as a line may have arrived just as the time ran out.
        if (m_changed.wait_until(lock, until) == std::cv_status::timeout) return TakeNext(stream);
    }
}

std::optional<OutputLine> ChildProcess::WaitFor(Stream stream, const LineMatch& match, milliseconds timeout) {
    auto until = Clock::now() + timeout;
    // Lines that do not match are used up. Past the deadline Left gives 0, and lines already
    // logged are still examined.
    while (auto line = ReadLine(stream, Left(until)))
        if (match(line->text)) return line;
    return std::nullopt;
}

// Starts at the oldest entry kept, so it also finds lines ReadLine has taken, and takes none
// itself. The matcher runs with m_mutex held and must not call methods that lock it.
std::optional<OutputLine> ChildProcess::Seen(Stream stream, const LineMatch& match, milliseconds timeout) {
    Kind kind = stream == Stream::Out ? Kind::Out : Kind::Err;
    auto until = Clock::now() + timeout;
    std::unique_lock lock(m_mutex);
    // Kept across wake-ups, so no entry is matched twice.
    for (size_t checked = 0;;) {
        size_t end = m_dropped + m_log.size();
        for (checked = std::max(checked, m_dropped); checked < end; ++checked) {
            const Entry& entry = m_log[checked - m_dropped];
            if (entry.kind == kind && match(entry.line.text)) return entry.line;
        }
        if (!m_open[Index(stream)] || Clock::now() >= until) return std::nullopt;
        m_changed.wait_until(lock, until);
    }
}

std::optional<int> ChildProcess::Wait(milliseconds timeout) {
    if (m_pid <= 0) return std::nullopt;
    auto until = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            // Death by signal is told as 128 plus its number: SIGTERM, 15, gives 143.
            int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            std::lock_guard lock(m_mutex);
            // The reader runs on its own, so output still in the pipes may be logged after this
            // entry.
            Log(Kind::End, "exit " + std::to_string(code));
            return code;
        }
        if (Clock::now() >= until) {
            Kill();
            return std::nullopt;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
}

void ChildProcess::Stop(milliseconds grace) {
    // End of input asks the child to leave by itself; Wait kills it if the grace runs out.
    CloseInput();
    Wait(grace);
}

void ChildProcess::Signal(int sig) {
    if (m_pid > 0) kill(m_pid, sig);
}

void ChildProcess::Kill() {
    // The guard matters: kill with 0 signals the whole process group, and with -1 every process it
    // may.
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
    std::lock_guard lock(m_mutex);
    Log(Kind::End, "killed");
}

void ChildProcess::Finish() {
    // The child goes first, so its pipe ends close before the reader is told to stop. The join
    // must come before the members the reader uses are destroyed. A second call finds nothing left
    // to do.
    Kill();
    if (m_reader.joinable()) {
        // Something the child started may still hold the pipes open: the reader stops
        // once they have nothing more to give.
        eventfd_write(m_wake.Get(), 1);
        m_reader.join();
    }
    CloseInput();
}

std::vector<std::string> ChildProcess::Transcript() const {
    // Covers what trimming has left, so a long run may no longer begin with the command.
    std::lock_guard lock(m_mutex);
    std::vector<std::string> lines;
    for (const Entry& entry : m_log) {
        const std::string& text = entry.line.text;
        switch (entry.kind) {
            case Kind::Input: lines.push_back("< " + text); break;
            case Kind::Out: lines.push_back("> " + text); break;
            case Kind::Err: lines.push_back("! " + text); break;
            case Kind::Command:
            case Kind::End: lines.push_back(text); break;
        }
    }
    return lines;
}

std::vector<std::string> ChildProcess::LastLines(size_t count) const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> lines;
    // Walks back from the newest entry, counting lines of both streams together, read or not; the
    // reversal restores their order.
    for (auto entry = m_log.rbegin(); entry != m_log.rend() && lines.size() < count; ++entry)
        if (entry->kind == Kind::Out || entry->kind == Kind::Err) lines.push_back(entry->line.text);
    std::reverse(lines.begin(), lines.end());
    return lines;
}

}  // namespace korvane::test_support
