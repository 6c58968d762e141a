// A four-octet address field: each octet takes digits only and is kept in
// its range (the first 1-255, the others 0-255); "." or a full octet moves
// on, Backspace in an empty octet moves back.
#pragma once

#include <QWidget>
#include <cstdint>

class QLineEdit;

class CIpAddressEdit : public QWidget {
    Q_OBJECT
  public:
    explicit CIpAddressEdit(const QString &accessible_name, QWidget *parent = nullptr);

    bool is_blank() const;
    // First octet in the most significant byte; blank octets count as 0 and
    // every octet is brought into its range.
    uint32_t address() const;
    void set_address(uint32_t addr);
    void clear();
    QLineEdit *octet(int i) const { return octets_[i]; }

  protected:
    bool eventFilter(QObject *obj, QEvent *ev) override;

  private:
    void clamp(int i);
    int min_of(int i) const { return i == 0 ? 1 : 0; }

    QLineEdit *octets_[4];
};
