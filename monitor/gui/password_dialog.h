// The password prompt in front of the configuration dialog. Two passwords are accepted, in any
// letter case: the day code (the day of the month plus DAY_CODE_OFFSET, in decimal digits, so it
// changes at midnight) and the master word "VAJ".
#pragma once

#include <QDate>
#include <QDialog>

#include <functional>

class QLineEdit;

class TPasswordDlg : public QDialog {
    Q_OBJECT

  public:
    static constexpr int DAY_CODE_OFFSET = 417; // 418..448: three digits every day

    explicit TPasswordDlg(QWidget* parent = nullptr);

    static QString DayCode(const QDate& date);
    static bool Accepted(const QString& entered, const QDate& date);

    // Shows the prompt modally; true when it was closed with "OK" and a password matched. The
    // entered text is cleared before and after.
    bool check();
    // Tests answer the prompt: returns the text and whether "OK" was pressed.
    std::function<bool(QString* text)> answer;
    // Today's date (tests put their own day in).
    std::function<QDate()> today = [] { return QDate::currentDate(); };
    QLineEdit* edit() const { return edit_; }

  private:
    QLineEdit* edit_;
};
