#include "run/report.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "run/run_totals.h"
#include "search/work_pipeline.h"

namespace delvix::report {

std::FILE* copy_file = nullptr;
bool copy_on = false;

namespace {

const char* const USAGE_TEXT[] = {
    "\nUsage:",
    "\n\tdelvix [options] \"regexp\" filepattern[+] tempdir",
    "\nOPTIONS:",
    "\n@filename read options from file - MUST BE FIRST OPTION",
    "\n-o outfil copies the results to outfil as well as screen",
    "\n   AVOID SEARCHING outfil you will get into a loop",
    "\n-x regexp excludes files matching regexp",
    "\n          e.g. -x \"*\\.exe\" excludes files ending in .exe",
    "\n-i regexp only includes files matching regexp",
    "\n          e.g. -i \"*\\.txt\" only includes files ending in .txt",
    "\n",
    "\nREGULAR EXPRESSIONS: ",
    "\n\\    treat next char as literal",
    "\n.     match any single character",
    "\n*     match 0 or more characters",
    "\n|     preceeding expression OR following",
    "\n&     preceeding expression AND following",
    "\n",
    "\nThe optional + on the end of filepattern will cause delvix to",
    "\nsearch subdirectories too",
    "\nREGULAR EXPRESSIONS MUST BE ENCLOSED BY QUOTES",
};

std::string vformat(const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, format, args);
    std::string out;
    if (n < 0) {
        va_end(again);
        return out;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        out.assign(small, static_cast<size_t>(n));
    } else {
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), format, again);
        out.resize(static_cast<size_t>(n));
    }
    va_end(again);
    return out;
}

}  // namespace

namespace {

// Held while the report is written, so that a signal's flush sees whole writes.
std::mutex report_lock;

// Set while the options are read, before any thread starts.
int exit_on_fatal = 1;
const char* held_banner = nullptr;
bool banner_wanted = true;

// A write to the screen or the copy that fails ends the run at once: a report cut short
// must not look finished. A reader that went away (| head) ends it quietly.
[[noreturn]] void write_failed(const char* what) {
    const int error = errno;
    if (error == EPIPE) _exit(exit_on_fatal);
    std::fprintf(stderr, "\ndelvix: cannot write %s: %s\n", what, std::strerror(error));
    _exit(exit_on_fatal);
}

void write_locked(std::string_view text) {
    if (fwrite_unlocked(text.data(), 1, text.size(), stdout) != text.size()) write_failed("the report");
    if (copy_on && fwrite_unlocked(text.data(), 1, text.size(), copy_file) != text.size())
        write_failed("the copy file");
}

void flush_locked() {
    if (std::fflush(stdout) != 0) write_failed("the report");
    if (copy_on && std::fflush(copy_file) != 0) write_failed("the copy file");
}

void unit_text(void*, std::string_view text) { report_text(text); }

void unit_errors(void*, std::string_view text) {
    std::lock_guard<std::mutex> hold(report_lock);
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
}

void unit_counts(void*, const search::UnitCounts& c) {
    totals.archives_searched += c.archives;
    totals.files_searched += c.files;
    totals.characters_searched += c.characters;
    totals.expressions_found += c.found;
    totals.files_excluded += c.excluded;
    totals.failed_files += c.failed;
    totals.unsearched += c.unsearched;
}

[[noreturn]] void unit_fatal(void*, search::FatalKind kind, const std::string& message) {
    if (kind == search::FatalKind::with_usage) fail_with_usage(message);
    fail_plain("%s", message.c_str());
}

}  // namespace

void report_text(std::string_view text) {
    std::lock_guard<std::mutex> hold(report_lock);
    write_locked(text);
}

void flush_report() {
    std::lock_guard<std::mutex> hold(report_lock);
    flush_locked();
}

bool close_copy_file() {
    std::lock_guard<std::mutex> hold(report_lock);
    if (!copy_on) return true;
    copy_on = false;
    return std::fclose(copy_file) == 0;
}

search::ReportWriter unit_writer() {
    search::ReportWriter writer;
    writer.text = unit_text;
    writer.errors = unit_errors;
    writer.counts = unit_counts;
    writer.fatal = unit_fatal;
    return writer;
}

namespace {

volatile sig_atomic_t ending_signal = 0;

// Ends the process the way the signal would have ended it.
[[noreturn]] void end_by(int sig) {
    std::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    _exit(128 + sig);
}

// A reader that has stopped reading keeps the last write, and so the flush, from ever
// finishing: the alarm ends the run anyway.
void end_without_flush(int) { end_by(ending_signal); }

constexpr unsigned FLUSH_GRACE_SECONDS = 2;

}  // namespace

void flush_report_on_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);  // a closed terminal: the report in a file is kept too
    // Every thread started from here on keeps them blocked; this one waits for them.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    search::start_thread([set] {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) return;
        ending_signal = sig;
        std::signal(SIGALRM, end_without_flush);
        alarm(FLUSH_GRACE_SECONDS);
        // The lock is kept to the end: a write begun after the flush could put part of a
        // report on the screen or into the copy.
        report_lock.lock();
        std::fflush(stdout);
        if (copy_on) std::fflush(copy_file);
        end_by(sig);
    }).detach();
}

namespace {

// Called by operator new when an allocation fails; it never returns, so nothing above it
// has to cope with std::bad_alloc. The first thread to get here ends the run, any other
// waits for that. The report's lock is held only around writes that allocate nothing, so
// it comes free; should it not (a reader that stopped reading), the grace period ends it.
[[noreturn]] void end_out_of_memory() {
    static std::atomic_flag ending = ATOMIC_FLAG_INIT;
    if (ending.test_and_set())
        for (;;) pause();
    constexpr int TRIES = 200;  // of 10 ms: FLUSH_GRACE_SECONDS
    bool locked = false;
    for (int i = 0; i < TRIES && !(locked = report_lock.try_lock()); ++i) usleep(10000);
    if (locked) {
        std::fflush(stdout);
        if (copy_on) std::fflush(copy_file);
    }
    static const char MESSAGE[] = "delvix: out of memory\n";
    if (banner_wanted && held_banner) {
        ssize_t written = write(STDERR_FILENO, held_banner, std::strlen(held_banner));
        (void)written;
    }
    ssize_t ignored = write(STDERR_FILENO, MESSAGE, sizeof MESSAGE - 1);
    (void)ignored;
    _exit(exit_on_fatal);
}

}  // namespace

void end_run_when_memory_runs_out() { std::set_new_handler(end_out_of_memory); }

void report(const char* format, ...) {
    // Most reports are a short line per file: formatted on the stack, without an allocation.
    char small[512];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n >= 0 && static_cast<size_t>(n) < sizeof small)
        report_text(std::string_view(small, static_cast<size_t>(n)));
    else if (n >= 0)
        report_text(vformat(format, again));
    va_end(again);
}

std::string format_text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    return text;
}

void hold_banner(const char* text) { held_banner = text; }

void show_banner() {
    if (banner_wanted && held_banner) std::fputs(held_banner, stderr);
    held_banner = nullptr;
}

void set_line_form(bool on) {
    exit_on_fatal = on ? 2 : 1;
    banner_wanted = !on;
}

int fatal_status() { return exit_on_fatal; }

std::string usage_text() {
    std::string text;
    for (const char* piece : USAGE_TEXT) text += piece;
    return text;
}

// A fatal error may come while threads still search: the report so far is written out and
// the process ends at once, with no exit handlers to run under them.
void fail_with_usage(std::string_view message) {
    {
        std::lock_guard<std::mutex> hold(report_lock);
        std::fflush(stdout);
        if (copy_on) std::fflush(copy_file);
    }
    show_banner();
    std::fputs("\aERROR: ", stderr);
    std::fwrite(message.data(), 1, message.size(), stderr);
    for (const char* piece : USAGE_TEXT) std::fputs(piece, stderr);
    std::fflush(stderr);
    _exit(exit_on_fatal);
}

void fail_plain(const char* format, ...) {
    {
        std::lock_guard<std::mutex> hold(report_lock);
        std::fflush(stdout);
        if (copy_on) std::fflush(copy_file);
    }
    show_banner();
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fflush(stderr);
    _exit(exit_on_fatal);
}

}  // namespace delvix::report
