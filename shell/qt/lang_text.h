// String-table texts as Qt strings: in the configured language, or in the
// language a dialog was built with.
#pragma once

#include <QString>

#include "shell/res/string_table.h"

inline QString lang_text(int id) {
    return QString::fromStdString(LoadLangString(id));
}

inline QString lang_text(int id, int lang) {
    return QString::fromStdString(lang_string(id, lang));
}
