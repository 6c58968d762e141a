// The version an update URL offers: the text between its first "(" and the
// next ")", e.g. "https://host/app(1.2.3.4).zip" offers "1.2.3.4".
#pragma once

#include <string>

constexpr size_t UPDATE_VERSION_MAX = 63;

// Empty when the URL names no version (or an over-long one).
std::string update_offered_version(const std::string &url);
// Whether to ask: a version is offered, ours is known and the two differ
// (any difference, older offers included).
bool update_should_prompt(const std::string &url, const std::string &own_version);
