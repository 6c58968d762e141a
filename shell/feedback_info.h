// What a feedback submission is made of, apart from the dialog: the working
// folder, issue_info.txt, the archive's name and its parts.
#pragma once

#include <ctime>
#include <string>

constexpr const char *FEEDBACK_FOLDER_NAME = "Feedback Info";
constexpr const char *ISSUE_INFO_NAME = "issue_info.txt";
// Windows language id of Chinese (PRC).
constexpr int LANG_ID_ZH_CN = 2052;

// The placeholder texts of the two fields; either language's counts as empty.
struct feedback_placeholders {
    std::string description;
    std::string contact;
};
feedback_placeholders feedback_placeholder_texts(int lang);  // 1 Chinese, else English
bool feedback_is_placeholder_or_empty(const std::string &text);

// "<data folder>/Feedback Info/"; created when create is set and it is missing.
std::string feedback_folder(bool create);
// True when the working folder holds anything, or either text is real
// content. Without content the (empty) working folder is removed.
bool feedback_has_content(const std::string &description, const std::string &contact);

// Writes issue_info.txt into the working folder: GBK, every line break as
// the edit control holds it ("\r\n") stored with one more CR (CR CR LF).
// 0, or -1 when the file cannot be written.
int feedback_write_issue_info(const std::string &description, const std::string &contact);
// The bytes written to issue_info.txt for these texts (UTF-8 in, GBK out).
std::string feedback_issue_info_bytes(const std::string &description, const std::string &contact);

// Windows language id of a locale name ("zh_CN.UTF-8" -> 2052, "en_US" -> 1033);
// 1033 when unknown.
int lang_id_of_locale(const std::string &locale);
// The system's language from LC_ALL, LC_MESSAGES or LANG.
int system_lang_id();
// The address of the first network interface that is not virtual (not under
// /sys/devices/virtual/net) and has an IPv4 address; empty when none.
std::string feedback_local_address();
// Login name of the user running the program.
std::string feedback_user_name();

// The desc part of the archive name.
std::string feedback_desc_part(const std::string &description, int lang_id);
// "<version>_<user>_<ip>_<desc>_YYYY-MM-DD_hh-mm-ss.zip"
std::string feedback_archive_name(const std::string &version, const std::string &user,
                                  const std::string &ip, const std::string &desc,
                                  const struct tm &local);
