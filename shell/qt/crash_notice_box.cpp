/*
 * Shows the crash notice as a box with only an OK button, inside a QApplication created just for
 * it.
 */
#include "shell/qt/crash_notice_box.h"

#include <QApplication>
#include <QMessageBox>

#include "shell/qt/lang_text.h"

void qt_crash_notice_box(const std::string &caption, const std::string &text) {
    // These are static because QApplication keeps references to argc and argv for as long as it
    // lives.
    static int argc = 1;
    static char name[] = "ostrelle";
    static char *argv[] = {name, nullptr};
    QApplication app(argc, argv);
    QMessageBox box(QMessageBox::NoIcon, QString::fromStdString(caption),
                    QString::fromStdString(text));
    box.addButton(lang_text(IDS_OK), QMessageBox::AcceptRole);
    box.exec();
}
