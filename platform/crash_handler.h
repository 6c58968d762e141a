// The fatal-signal handler: when the program crashes it marks the log, writes
// a crash report beside it, has the user told, and then lets the signal take
// its default course (so the system's core handling and the exit status see
// it).
//
// The report (the log path followed by "_DD-MM-YYYY_hh-mm-ss.dmp") holds the
// signal and its code, the faulting address, the thread, the registers, the
// raw backtrace of the faulting thread and the memory map. The handler itself
// makes only async-signal-safe calls; symbolising the backtrace (libdw) is left
// to the notice program it starts, which reads the addresses and the module
// map from the report.
#pragma once

#include <string>

// Installs the handler for the process and an alternate signal stack for the
// calling thread. Called by log_init with the program log's path. 0, or -1 when
// the handler could not be installed. Every other thread gets its alternate
// stack from os_thread_start (platform/os/os_thread.h), so that a stack
// overflow on it is still reported.
int crash_handler_install(const std::string &log_path);

// The program started after a crash as "<program> --crash-notice <report>" to
// symbolise the report and tell the user. Unset (the default), the handler
// writes its notice on standard error itself.
void crash_handler_set_notice_program(const std::string &path);

// The notice program's side. Symbolises the report's backtrace with file and
// line and lists its modules, then tells the user: through ui(caption, text)
// when one is given (the caller gives one when a display exists), else on
// standard error with the report's path. Returns 0.
typedef void (*crash_notice_ui)(const std::string &caption, const std::string &text);
int crash_notice_main(const char *report_path, const std::string &caption, const std::string &text,
                      crash_notice_ui ui);

// Rewrites a report's raw backtrace with function names, files and lines and
// adds its module list. 0, or -1 when the report cannot be read or written.
int crash_report_symbolise(const std::string &report_path);
