/*
 * Builds the About box: the application icon at 64 by 64 beside the bold name and the version
 * string, with an OK button below that accepts the dialog. The program's exit rejects the dialog
 * through close_on_exit.
 */
#include "shell/qt/about_dialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/version.h"
#include "shell/qt/artwork.h"
#include "shell/qt/lang_text.h"
#include "shell/qt/main_state.h"

CAboutDlg::CAboutDlg(CMainState &main, QWidget *parent) : QDialog(parent), main_(main) {
    setObjectName(QStringLiteral("aboutDialog"));
    setWindowTitle(lang_text(IDS_ABOUT_TITLE));
    setWindowIcon(artwork_app_icon());
    auto *picture = new QLabel(this);
    picture->setPixmap(artwork_app_icon().pixmap(64, 64));
    picture->setAccessibleName(QStringLiteral("Ostrelle"));
    auto *name = new QLabel(QStringLiteral("Ostrelle"), this);
    QFont f = name->font();
    f.setBold(true);
    // Scales the inherited size instead of setting a fixed one, so the name follows the desktop
    // font.
    f.setPointSizeF(f.pointSizeF() * 1.3);
    name->setFont(f);
    auto *version = new QLabel(lang_text(IDS_VERSION) + QStringLiteral(OSTRELLE_VERSION), this);
    version->setObjectName(QStringLiteral("version"));
    // Selectable so the user can copy the version text.
    version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto *ok = new QPushButton(lang_text(IDS_OK), this);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    auto *texts = new QVBoxLayout;
    texts->addWidget(name);
    texts->addWidget(version);
    texts->addStretch();
    auto *top = new QHBoxLayout;
    top->addWidget(picture, 0, Qt::AlignTop);
    top->addSpacing(12);
    top->addLayout(texts, 1);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    auto *box = new QVBoxLayout(this);
    box->addLayout(top);
    box->addLayout(buttons);
    setMinimumWidth(320);

    // Connected on the UI thread, as close_on_exit requires. If the exit has already begun, the
    // dialog is rejected soon after it opens.
    close_on_exit(main_.exit_notice(), this);
    ok->setFocus();
}
