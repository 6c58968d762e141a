/*
 * Builds the address dialog from a freshly reloaded configuration, in the stored language, and
 * ties the address field's enabled state to the Wired box and the pair status. OK checks the input
 * and saves the address, the Wired flag and start-on-boot. It then either rejects, when nothing
 * that matters changed while paired, or posts NOTIFY_BUTTON_SWITCH and accepts. The dialog also
 * closes on the main state's exit notice.
 */
#include "shell/qt/setting_dialog.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "link/pair_manager.h"
#include "platform/log.h"
#include "shell/qt/artwork.h"
#include "shell/qt/ip_address_edit.h"
#include "shell/qt/lang_text.h"
#include "shell/qt/main_state.h"
#include "shell/qt/settings_store.h"

CSettingDlg::CSettingDlg(CMainState &main, QWidget *parent) : QDialog(parent), main_(main) {
    // Reloads first so the dialog shows what the file holds now, not an earlier copy.
    settings_reload();
    const settings_values cfg = settings_current();
    lang_id_ = cfg.lang;
    setObjectName(QStringLiteral("settingDialog"));
    setWindowTitle(lang_text(IDS_SETTING, lang_id_));
    setWindowIcon(artwork_app_icon());

    auto_run_ = new QCheckBox(lang_text(IDS_RUN_AUTOMATICALLY, lang_id_), this);
    auto *ip_label = new QLabel(lang_text(IDS_PHONE_IP, lang_id_), this);
    address_ = new CIpAddressEdit(lang_text(IDS_PHONE_IP, lang_id_), this);
    ip_label->setBuddy(address_);
    wired_ = new QCheckBox(lang_text(IDS_WIRED, lang_id_), this);
    reset_ = new QPushButton(lang_text(IDS_RESET_IP, lang_id_), this);
    reset_->setAutoDefault(false);
    message_ = new QLabel(this);
    QPalette red = message_->palette();
    red.setColor(QPalette::WindowText, Qt::red);
    message_->setPalette(red);
    ok_ = new QPushButton(lang_text(IDS_OK, lang_id_), this);
    cancel_ = new QPushButton(lang_text(IDS_CANCEL, lang_id_), this);
    ok_->setDefault(true);
    cancel_->setAutoDefault(false);

    auto *grid = new QGridLayout;
    grid->addWidget(auto_run_, 0, 0, 1, 3);
    grid->addWidget(ip_label, 1, 0);
    grid->addWidget(address_, 1, 1);
    grid->addWidget(wired_, 2, 1);
    grid->addWidget(reset_, 2, 2);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok_);
    buttons->addWidget(cancel_);
    auto *box = new QVBoxLayout(this);
    box->addLayout(grid);
    box->addWidget(message_);
    box->addLayout(buttons);

    // Tab steps through the address edit's four octet fields in order, between the start-on-boot
    // box and Wired.
    setTabOrder(auto_run_, address_->octet(0));
    for (int i = 0; i < 3; ++i) setTabOrder(address_->octet(i), address_->octet(i + 1));
    setTabOrder(address_->octet(3), wired_);
    setTabOrder(wired_, reset_);
    setTabOrder(reset_, ok_);
    setTabOrder(ok_, cancel_);

    connect(wired_, &QCheckBox::clicked, this, &CSettingDlg::apply_wired_rule);
    connect(reset_, &QPushButton::clicked, this, &CSettingDlg::on_reset_ip);
    connect(ok_, &QPushButton::clicked, this, &CSettingDlg::on_ok);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    close_on_exit(main_.exit_notice(), this);

    address_->set_address(cfg.phone_ip);
    auto_run_->setChecked(cfg.auto_run != 0);
    wired_->setChecked(cfg.auto_ip != 0);
    // Runs once after loading, so the enabled states match the stored Wired flag before any click.
    apply_wired_rule();
    setFocus();
}

void CSettingDlg::apply_wired_rule() {
    // Once paired (status at or past STATUS_PIN_SUCCEED), the address stays locked whatever Wired
    // says. Otherwise it is editable only with Wired unchecked. Reset follows Wired alone, even
    // when paired.
    if (main_.pair_status() >= STATUS_PIN_SUCCEED) {
        address_->setEnabled(false);
    } else {
        address_->setEnabled(!wired_->isChecked());
        if (address_->isEnabled()) address_->setFocus();
    }
    reset_->setEnabled(!wired_->isChecked());
}

void CSettingDlg::on_reset_ip() {
    // Enables the field even when paired, where apply_wired_rule had locked it.
    address_->clear();
    address_->setEnabled(true);
    address_->setFocus();
    message_->update();
}

void CSettingDlg::on_ok() {
    log_print(0, LL_ANY, "OnBnClickedSettingComfirm\n");
    const settings_values old = settings_current();
    // A blank address is allowed only with Wired checked, and it is then saved as 0.
    if (address_->is_blank() && !wired_->isChecked()) {
        message_->setText(lang_text(IDS_ENTER_PHONE_IP, lang_id_));
        address_->setFocus();
        return;
    }
    const uint32_t ip = address_->is_blank() ? 0 : address_->address();
    address_->set_address(ip);
    message_->clear();
    const int auto_ip = wired_->isChecked() ? 1 : 0;
    settings_save_address(ip, auto_ip, auto_run_->isChecked() ? 1 : 0);
    // The save above happens before this check. Example: paired, with the same address and Wired
    // flag but start-on-boot toggled. The new value is stored, yet the dialog rejects and posts no
    // re-pair. When not paired, OK always posts one.
    if (ip == old.phone_ip && auto_ip == old.auto_ip && main_.pair_status() >= STATUS_PIN_SUCCEED) {
        log_print(0, LL_ANY, "cfg not change\n");
        reject();
        return;
    }
    log_print(0, LL_ANY, "cfg change, repair\n");
    main_.post_pair_notify(NOTIFY_BUTTON_SWITCH, 0);
    accept();
}
