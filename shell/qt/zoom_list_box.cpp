/*
 * Implements a single-selection list whose context menu offers Delete for the selected entry.
 * Choosing it emits delete_requested with the item's text, and any loss of focus emits focus_lost.
 */
#include "shell/qt/zoom_list_box.h"

#include <QContextMenuEvent>
#include <QMenu>

#include "shell/res/string_table.h"

// Command id of the menu's one item.
constexpr int ID_PICTURE_DELETE = 32812;

CZoomListBox::CZoomListBox(int lang, QWidget *parent) : QListWidget(parent), lang_(lang) {
    setObjectName(QStringLiteral("pictureList"));
    setSelectionMode(QAbstractItemView::SingleSelection);
}

QMenu *CZoomListBox::make_menu() {
    QListWidgetItem *item = currentItem();
    // With no current item, or a current item that is not selected, there is no menu, so a right
    // click then does nothing.
    if (!item || !item->isSelected()) return nullptr;
    auto *menu = new QMenu(this);
    // The menu deletes itself once closed; the lambda holds its own copy of the path for the
    // signal.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction *del = menu->addAction(QString::fromStdString(lang_string(IDS_FB_DELETE, lang_)));
    del->setData(ID_PICTURE_DELETE);
    const QString path = item->text();
    connect(del, &QAction::triggered, this, [this, path] { emit delete_requested(path); });
    return menu;
}

void CZoomListBox::contextMenuEvent(QContextMenuEvent *ev) {
    // Only with an item selected.
    if (QMenu *menu = make_menu()) menu->popup(ev->globalPos());
}

void CZoomListBox::focusOutEvent(QFocusEvent *ev) {
    QListWidget::focusOutEvent(ev);
    emit focus_lost();
}
