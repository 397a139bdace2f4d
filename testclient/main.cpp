// NuvraClient: the test program of the NuvraMon5 automation object. It attaches to the newest
// object of the monitor on the session bus, or creates one (the bus starts a registered monitor).
// "Remote.ini" beside the program names another bus: [GENERAL] RemoteMachine, a D-Bus address
// such as "unix:path=/tmp/nuvra-remote.sock" (a remote session bus forwarded over ssh).
#include <QApplication>
#include <QDBusConnection>

#include <exception>

#include "testclient/main_form2.h"

namespace {

// Errors that reach the event loop become one red console line.
class ClientApplication : public QApplication {
  public:
    using QApplication::QApplication;
    TMainForm2* form = nullptr;
    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::exception& e) {
            if (form) form->console(QString::fromLocal8Bit(e.what()), CLIENT_RED);
        } catch (...) {
            if (form) form->console(QStringLiteral("Unknown exception"), CLIENT_RED);
        }
        return false;
    }
};

} // namespace

int main(int argc, char** argv) {
    ClientApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("NuvraClient"));
    QApplication::setOverrideCursor(Qt::WaitCursor);

    const QString remote = TClientCore::RemoteMachine(QCoreApplication::applicationDirPath());
    QString refused;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!remote.isEmpty()) {
        if (TClientCore::IsTcpAddress(remote))
            refused = QStringLiteral("Remote.ini: a TCP bus address is not used: ") + remote;
        else
            bus = QDBusConnection::connectToBus(remote, QStringLiteral("NuvraRemote"));
    }
    NuvraMon5Client client(bus);
    TMainForm2 form(client, true);
    app.form = &form;
    QApplication::restoreOverrideCursor();

    if (!refused.isEmpty()) {
        form.console(refused, CLIENT_RED);
    } else if (!bus.isConnected()) {
        form.console(QStringLiteral("Cannot reach the bus: ") + bus.lastError().message(), CLIENT_RED);
    } else {
        form.core().connectObject();
    }
    form.show();
    const int result = app.exec();
    if (form.core().connected()) client.Release();
    app.form = nullptr;
    return result;
}
