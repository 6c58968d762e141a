// Read-only questions about the PC, and the removal of an old start-up entry.
#pragma once

#include <string>

// Whether waking from suspend asks for the password, from the desktop's lock
// settings: the setting's value (0 or 1); 1 when the desktop's lock settings
// exist without a suspend-lock key (a missing setting counts as "password
// needed"); 0 when the key cannot be read as a switch; -1 when the desktop has
// no lock settings at all. Callers treat any non-zero result as "password needed".
int resume_need_password();

// Whether the screen saver locks the session: 0 or 1, or -1 when the setting
// is missing.
int screen_saver_is_secure();

// The operating system's name: PRETTY_NAME of /etc/os-release (or
// /usr/lib/os-release), else the kernel name and release, else
// "unknown OperatingSystem.".
std::string os_name();
// Reads PRETTY_NAME from one os-release file; empty when absent.
std::string os_release_pretty_name(const std::string &path);
// "AMD64 64bit" on x86-64, "<machine> 64bit" on other 64-bit machines, else "32bit".
std::string os_word_size();

// Removes the per-user start-up entry an older build left in the user's
// autostart folder ($XDG_CONFIG_HOME/autostart, default ~/.config/autostart).
// Only an entry that starts our program and is not switched off is removed: a
// user's override of the system-wide entry (Hidden=true, or the desktop's own
// "autostart disabled" key) stays. 1 when an entry was removed, 0 otherwise.
int remove_autorun();

// The two lock probes behind a small interface, so that the PC state tracking
// can be given other answers in tests.
class CPcProbes {
  public:
    virtual ~CPcProbes() = default;
    virtual int resume_need_password() { return ::resume_need_password(); }
    virtual int screen_saver_is_secure() { return ::screen_saver_is_secure(); }
};

// The probes that ask this PC.
CPcProbes &system_pc_probes();
