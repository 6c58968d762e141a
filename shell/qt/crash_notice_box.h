// The message box that tells the user the program crashed; shown by the
// short-lived notice program the crash handler starts.
#pragma once

#include <string>

void qt_crash_notice_box(const std::string &caption, const std::string &text);
