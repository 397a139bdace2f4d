#include "monitor/gui/password_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

TPasswordDlg::TPasswordDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Password Dialog"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Enter password:"), this));
    edit_ = new QLineEdit(this);
    edit_->setEchoMode(QLineEdit::Password);
    layout->addWidget(edit_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

QString TPasswordDlg::DayCode(const QDate& date) {
    return QString::number(date.day() + DAY_CODE_OFFSET);
}

bool TPasswordDlg::Accepted(const QString& entered, const QDate& date) {
    const QString word = entered.toUpper();
    return word == DayCode(date) || word == QLatin1String("VAJ");
}

bool TPasswordDlg::check() {
    edit_->clear();
    bool ok = false;
    QString text;
    if (answer) {
        ok = answer(&text);
    } else {
        ok = exec() == QDialog::Accepted;
        text = edit_->text();
    }
    edit_->clear();
    return ok && Accepted(text, today());
}
