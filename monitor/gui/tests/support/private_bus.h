// A dbus-daemon of a test's own, on a socket in a temporary folder; it dies with the test process.
// With a configuration file (a session bus with a services folder, say) instead of --session.
#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <sys/prctl.h>

#include <csignal>

class PrivateBus {
  public:
    bool start(const QString& configFile = QString(),
               const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
        if (!dir_.isValid()) return false;
        daemon_.setProgram(QStringLiteral("dbus-daemon"));
        QStringList arguments{configFile.isEmpty() ? QStringLiteral("--session")
                                                   : QStringLiteral("--config-file=") + configFile,
                              QStringLiteral("--nofork"), QStringLiteral("--nopidfile"), QStringLiteral("--print-address")};
        if (configFile.isEmpty()) arguments << QStringLiteral("--address=unix:path=") + socket();
        daemon_.setArguments(arguments);
        daemon_.setProcessEnvironment(environment);
        daemon_.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
        daemon_.start();
        if (!daemon_.waitForStarted(10000)) return false;
        while (!address_.contains(QLatin1Char('\n'))) {
            if (!daemon_.waitForReadyRead(10000)) return false;
            address_ += QString::fromLocal8Bit(daemon_.readAllStandardOutput());
        }
        address_ = address_.trimmed();
        return true;
    }
    ~PrivateBus() {
        daemon_.kill();
        daemon_.waitForFinished(5000);
    }
    QString socket() const { return dir_.path() + QStringLiteral("/bus"); }
    const QString& address() const { return address_; }
    QDBusConnection connect(const QString& name) const { return QDBusConnection::connectToBus(address_, name); }

  private:
    QTemporaryDir dir_;
    QProcess daemon_;
    QString address_;
};
