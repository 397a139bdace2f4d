#include "monitor/gui/about_box.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QUrl>
#include <QVBoxLayout>

#include "monitor/settings.h"

TAboutBox::TAboutBox(MonitorSettings& settings, QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Nuvra Server"));
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(QStringLiteral("<b>Nuvra Monitor/Server</b>"), this);
    layout->addWidget(title);
    auto* version = new QLabel(VersionLine() + QLatin1Char('\n') + DateLine(), this);
    version->setFont(QFont(QStringLiteral("monospace")));
    layout->addWidget(version);
    const QString mail = settings.mailTo();
    auto* web = new QLabel(QStringLiteral("<a href=\"%1\">%1</a>").arg(QLatin1String(WEB_SITE)), this);
    auto* sales = new QLabel(QStringLiteral("<a href=\"mailto:%1\">%1</a>").arg(mail.toHtmlEscaped()), this);
    connect(web, &QLabel::linkActivated, this, [this](const QString& link) {
        if (!QDesktopServices::openUrl(QUrl(link)))
            QMessageBox::warning(this, windowTitle(), QStringLiteral("Unable to start web browser"));
    });
    connect(sales, &QLabel::linkActivated, this, [this](const QString& link) {
        if (!QDesktopServices::openUrl(QUrl(link)))
            QMessageBox::warning(this, windowTitle(), QStringLiteral("Unable to start mail client"));
    });
    layout->addWidget(web);
    layout->addWidget(sales);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(buttons);
}

QString TAboutBox::VersionLine() {
#ifdef NDEBUG
    const QString build = QStringLiteral("release");
#else
    const QString build = QStringLiteral("beta");
#endif
    return QStringLiteral("Version   : %1 (%2)").arg(QLatin1String(MonitorSettings::VERSION), build);
}

QString TAboutBox::DateLine() {
    const QFileInfo program(QCoreApplication::applicationFilePath());
    return QStringLiteral("Date      : ") +
           program.lastModified().toString(QStringLiteral("dd/MM/yyyy hh:mm:ss"));
}
