/*
 * Extracts the version named in an update URL and offers an update only when that version differs
 * from ours.
 */
#include "shell/qt/update_offer.h"

std::string update_offered_version(const std::string &url) {
    const size_t open = url.find('(');
    if (open == std::string::npos) return "";
    const size_t close = url.find(')', open + 1);
    if (close == std::string::npos || close == open + 1) return "";
    // For example, "a()" gives an empty result, a 63-character version is kept, and a 64-character
    // one is rejected.
    if (close - open - 1 > UPDATE_VERSION_MAX) return "";
    return url.substr(open + 1, close - open - 1);
}

bool update_should_prompt(const std::string &url, const std::string &own_version) {
    const std::string offered = update_offered_version(url);
    return !offered.empty() && !own_version.empty() && offered != own_version;
}
