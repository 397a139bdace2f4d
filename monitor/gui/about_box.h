// The About box: the program's version and date, a web link and the sales e-mail link.
#pragma once

#include <QDialog>

class MonitorSettings;

class TAboutBox : public QDialog {
    Q_OBJECT

  public:
    static constexpr const char* WEB_SITE = "https://nuvra.example/";

    TAboutBox(MonitorSettings& settings, QWidget* parent = nullptr);
    // "Version   : 2.05.0 (beta)"
    static QString VersionLine();
    static QString DateLine();
};
