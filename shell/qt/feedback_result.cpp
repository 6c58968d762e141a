/*
 * Builds the borderless box that reports how a feedback submission ended, together with the round
 * picture it shows. feedback_result_picture paints a coloured disc and a white mark at any pixel
 * size. The constructor places that picture above a message in the requested language and a single
 * confirm button that accepts the dialog.
 */
#include "shell/qt/feedback_result.h"

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "shell/res/string_table.h"

namespace {

// Pixel side of the picture handed to feedback_result_picture; the disc, pen and mark all scale
// from it.
constexpr int PICTURE_SIZE = 56;
const QSize BOX_SIZE(250, 176);  // about 167 x 108 dialog units

QString text_of(int id, int lang) {
    return QString::fromStdString(lang_string(id, lang));
}

}  // namespace

QPixmap feedback_result_picture(int result, int size) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(result ? QColor(0x2e, 0x9e, 0x5b) : QColor(0xd9, 0x3b, 0x3b));
    // The disc is inset by one pixel on each side so its antialiased rim stays inside the pixmap;
    // the pen is a ninth of the size, about 6.2 pixels at 56.
    p.drawEllipse(QRectF(1, 1, size - 2, size - 2));
    QPen pen(Qt::white, size / 9.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    const double s = size;
    if (result) {
        // Points are fractions of the size, so at 56 the tick runs from (15.7, 29.1) through
        // (24.6, 38.1) to (40.9, 20.2).
        const QPointF tick[] = {{0.28 * s, 0.52 * s}, {0.44 * s, 0.68 * s}, {0.73 * s, 0.36 * s}};
        p.drawPolyline(tick, 3);
    } else {
        p.drawLine(QPointF(0.33 * s, 0.33 * s), QPointF(0.67 * s, 0.67 * s));
        p.drawLine(QPointF(0.67 * s, 0.33 * s), QPointF(0.33 * s, 0.67 * s));
    }
    return pm;
}

CFbRstDlg::CFbRstDlg(int result, int lang, QWidget *parent) : QDialog(parent) {
    setObjectName(QStringLiteral("feedbackResult"));
    // No caption and no frame.
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setFixedSize(BOX_SIZE);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);

    picture_ = new QLabel(this);
    picture_->setPixmap(feedback_result_picture(result, PICTURE_SIZE));
    picture_->setAlignment(Qt::AlignCenter);
    // Any nonzero result selects the thanks text; only 0 selects the failure text.
    text_ = new QLabel(text_of(result ? IDS_FEEDBACK_THANKS : IDS_SUBMIT_FAILED, lang), this);
    text_->setAlignment(Qt::AlignCenter);
    text_->setWordWrap(true);
    ok_ = new QPushButton(text_of(IDS_CONFIRM, lang), this);
    ok_->setDefault(true);
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);

    auto *col = new QVBoxLayout(this);
    // The two stretches keep the picture and text centred vertically, with the button held at the
    // bottom.
    col->addStretch();
    col->addWidget(picture_);
    col->addWidget(text_);
    col->addStretch();
    col->addWidget(ok_, 0, Qt::AlignHCenter);
}

QString CFbRstDlg::text() const {
    return text_->text();
}
