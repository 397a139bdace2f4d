// NuvraMon: the monitor with its window and tray icon, or headless (--headless, or no display)
// with the console on standard output.
//
// Switches, with "-" or "/" and in any letter case: REGSERVER and UNREGSERVER install and remove
// the D-Bus activation file and the interface description, then end; AUTOMATION and EMBEDDING mark
// a start by the bus. --gui shows the window at once instead of minimised. --keep-connection leaves
// the client library's connection line as it is (a server on other ports than 500 and 501).
#include <QApplication>
#include <QDir>
#include <QLockFile>
#include <QMessageBox>
#include <QStandardPaths>

#include <cstdio>
#include <exception>

#include "monitor/gui/automation.h"
#include "monitor/gui/main_form.h"

namespace {

bool Switch(const char* arg, const char* name) {
    if (arg[0] != '-' && arg[0] != '/') return false;
    const char* word = arg + (arg[1] == '-' ? 2 : 1);
    return QString::fromLocal8Bit(word).compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
}

// Exceptions that reach the event loop become one red console line.
class MonitorApplication : public QApplication {
  public:
    using QApplication::QApplication;
    TMainForm* form = nullptr;
    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::exception& e) {
            if (form) form->console(QString::fromLocal8Bit(e.what()), CONSOLE_RED);
        } catch (...) {
            if (form) form->console(QStringLiteral("Unknown exception"), CONSOLE_RED);
        }
        return false;
    }
};

} // namespace

int main(int argc, char** argv) {
    bool headless = false, gui = false, keepConnection = false, automation = false;
    bool regServer = false, unregServer = false;
    for (int i = 1; i < argc; ++i) {
        headless |= Switch(argv[i], "headless");
        gui |= Switch(argv[i], "gui");
        keepConnection |= Switch(argv[i], "keep-connection");
        automation |= Switch(argv[i], "automation") || Switch(argv[i], "embedding");
        regServer |= Switch(argv[i], "regserver");
        unregServer |= Switch(argv[i], "unregserver");
    }
    if (!gui && qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        headless = true;
    if (headless) qputenv("QT_QPA_PLATFORM", "offscreen");

    MonitorApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Nuvra Monitor/Server"));
    QApplication::setQuitOnLastWindowClosed(false);

    if (regServer || unregServer) {
        const bool ok = regServer ? NuvraMon5Registration::install(QCoreApplication::applicationFilePath())
                                  : NuvraMon5Registration::remove();
        std::fprintf(stderr, "NuvraMon: %s %s\n", regServer ? "registration" : "unregistration",
                     ok ? "done" : "failed");
        return ok ? 0 : 1;
    }

    // A second copy ends at once. The lock is per user (the runtime folder) and program name.
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    QLockFile lock((runtime.isEmpty() ? QDir::tempPath() : runtime) + QLatin1Char('/') +
                   QCoreApplication::applicationName().replace(QLatin1Char('/'), QLatin1Char('_')) +
                   QStringLiteral(".lock"));
    lock.setStaleLockTime(0);
    if (!lock.tryLock(0)) return 0;

    ZUtils core;
    if (!core.startUp()) {
        if (headless)
            std::fprintf(stderr, "%s\n", core.fatalMessage().toLocal8Bit().constData());
        else
            QMessageBox::critical(nullptr, QStringLiteral("Nuvra Server"), core.fatalMessage());
        return 1;
    }
    TMainForm::Options options;
    options.headless = headless;
    options.writeStdout = headless;
    options.pinConnection = !keepConnection;
    TMainForm form(core, options);
    app.form = &form;
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [&core] { core.context().shuttingDown = true; });

    NuvraMon5Server server(form);
    if (!server.start() && !headless)
        QMessageBox::critical(&form, QStringLiteral("Fatal Error"), QStringLiteral("Object factory error"));
    else if (!server.started())
        form.console(QStringLiteral("Object factory error"), CONSOLE_RED);
    Q_UNUSED(automation);

    if (!headless) {
        if (gui)
            form.show();
        else
            form.showMinimized();
    }
    const int result = app.exec();
    app.form = nullptr;
    return result;
}
