/*
 * Builds a four-octet address field from four short line edits with dot labels between them, all
 * sharing one digits-only validator. The edits feed the widget through an event filter for period,
 * space and Backspace moves, and through textEdited and editingFinished for auto-advance and range
 * clamping. clamp, address and set_address all work on the same octets_ array.
 */
#include "shell/qt/ip_address_edit.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>

CIpAddressEdit::CIpAddressEdit(const QString &accessible_name, QWidget *parent) : QWidget(parent) {
    setAccessibleName(accessible_name);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(2);
    auto *digits =
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,3}")), this);
    for (int i = 0; i < 4; ++i) {
        auto *e = new QLineEdit(this);
        e->setMaxLength(3);
        e->setValidator(digits);
        e->setAlignment(Qt::AlignCenter);
        e->setAccessibleName(QStringLiteral("%1 %2").arg(accessible_name).arg(i + 1));
        // Wide enough for four zeros plus padding, so three digits never scroll.
        e->setMaximumWidth(e->fontMetrics().horizontalAdvance(QStringLiteral("0000")) + 12);
        e->installEventFilter(this);
        connect(e, &QLineEdit::textEdited, this, [this, i](const QString &t) {
            // Auto-advance happens only after a user edit that reaches three characters, and never
            // from the last octet. The octet is clamped first, so typing 300 in the first octet
            // leaves 255 there before the focus moves.
            if (t.size() == 3 && i < 3) {
                clamp(i);
                octets_[i + 1]->setFocus();
                octets_[i + 1]->selectAll();
            }
        });
        connect(e, &QLineEdit::editingFinished, this, [this, i] { clamp(i); });
        octets_[i] = e;
        row->addWidget(e);
        if (i < 3) row->addWidget(new QLabel(QStringLiteral("."), this));
    }
    setFocusProxy(octets_[0]);
}

bool CIpAddressEdit::eventFilter(QObject *obj, QEvent *ev) {
    if (ev->type() == QEvent::KeyPress) {
        auto *k = static_cast<QKeyEvent *>(ev);
        for (int i = 0; i < 4; ++i) {
            if (obj != octets_[i]) continue;
            // Period or space is always swallowed. It moves on only from a non-empty octet among
            // the first three, so pressing "." twice does not skip an octet.
            if ((k->key() == Qt::Key_Period || k->key() == Qt::Key_Space) && i < 3) {
                if (!octets_[i]->text().isEmpty()) {
                    clamp(i);
                    octets_[i + 1]->setFocus();
                    octets_[i + 1]->selectAll();
                }
                return true;
            }
            // Backspace in an empty octet moves to the end of the previous one without deleting
            // anything; in a non-empty octet it falls through to normal editing.
            if (k->key() == Qt::Key_Backspace && i > 0 && octets_[i]->text().isEmpty()) {
                octets_[i - 1]->setFocus();
                octets_[i - 1]->end(false);
                return true;
            }
        }
    }
    return QWidget::eventFilter(obj, ev);
}

void CIpAddressEdit::clamp(int i) {
    const QString t = octets_[i]->text();
    if (t.isEmpty()) return;
    int v = t.toInt();
    if (v > 255) v = 255;
    // The first octet's minimum is 1, so "0" there becomes "1". The text is rewritten only when it
    // differs from the number, so "7" is left alone but "007" becomes "7".
    if (v < min_of(i)) v = min_of(i);
    if (QString::number(v) != t) octets_[i]->setText(QString::number(v));
}

bool CIpAddressEdit::is_blank() const {
    for (QLineEdit *e : octets_)
        if (!e->text().isEmpty()) return false;
    return true;
}

uint32_t CIpAddressEdit::address() const {
    uint32_t a = 0;
    for (int i = 0; i < 4; ++i) {
        int v = octets_[i]->text().isEmpty() ? 0 : octets_[i]->text().toInt();
        if (v > 255) v = 255;
        // A blank first octet counts as 1 only when some other octet has text, so an all-blank
        // field reads as 0, while blank.0.0.5 gives 0x01000005.
        if (i == 0 && v < 1 && !is_blank()) v = 1;
        a = (a << 8) | uint32_t(v);
    }
    return a;
}

void CIpAddressEdit::set_address(uint32_t addr) {
    // Zero empties all four octets rather than showing 0.0.0.0.
    if (addr == 0) {
        clear();
        return;
    }
    // Octet i takes byte 3-i, so 0xC0A80001 fills 192, 168, 0 and 1.
    for (int i = 0; i < 4; ++i) octets_[i]->setText(QString::number((addr >> (24 - 8 * i)) & 0xff));
}

void CIpAddressEdit::clear() {
    for (QLineEdit *e : octets_) e->clear();
}
