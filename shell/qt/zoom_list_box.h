// The feedback dialog's list of attached pictures, with a "Delete" context menu.
#pragma once

#include <QListWidget>

class CZoomListBox : public QListWidget {
    Q_OBJECT
  public:
    explicit CZoomListBox(int lang, QWidget *parent = nullptr);
    // The context menu of the current item, as a right click opens it.
    QMenu *make_menu();

  signals:
    void delete_requested(const QString &path);
    void focus_lost();

  protected:
    void contextMenuEvent(QContextMenuEvent *ev) override;
    void focusOutEvent(QFocusEvent *ev) override;

  private:
    int lang_;
};
