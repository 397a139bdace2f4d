// NuvraMon5 on the D-Bus session bus: the bus name org.nuvra.NuvraMon, the class factory at
// /org/nuvra/NuvraMon5 (org.nuvra.NuvraMon5Factory) and one object per CreateObject at
// /org/nuvra/NuvraMon5/<n> with org.nuvra.INuvraMon5 and the signals of org.nuvra.INuvraMon5Events.
//
// An object is held by the bus clients that created or attached to it; it ends when the last of
// them calls Release or leaves the bus. The newest object receives the main window's events; while
// no object exists OnTicketPrinted is not fired. Every call and every signal runs on the GUI thread.
#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class TMainForm;
class NuvraMon5Server;
class QDBusServiceWatcher;

class TNuvraMon5 : public QObject, protected QDBusContext {
    Q_OBJECT

  public:
    static constexpr const char* ERROR_NAME = "org.nuvra.NuvraMon5.Error";

    TNuvraMon5(NuvraMon5Server& server, int number);
    ~TNuvraMon5() override;
    QString path() const;

    void FireTicketPrinted(int printer, int ticket, int count, qint64 value, bool counted, bool client,
                           int seqNo, int seqId);
    void FirePrintStatus(int status, int printer, const QString& message);

    // The INuvraMon5 members.
    void PrintTicket(int Printer, int TckNo, int NoTcks, bool DisplayPrice);
    QString GetZReport(int Printer, const QDBusVariant& ZIndex);
    QString GetXReport(int Printer, int TckNo);
    int GetPrinterCount();
    bool MakeConnection();
    void SetDisplay(int Display, const QString& Text, bool WantFlash);
    QString GetTicketPrice(int Printer, int TckNo);
    void SetTicketPrice(int Printer, int TckNo, const QString& NewValue);
    QString GetTicketLine(int Printer, int TckNo, int LineNo);
    void SetTicketLine(int Printer, int TckNo, int LineNo, const QString& NewValue);
    void ClearTicketText(int Printer, int TckNo);
    bool GetPrinterInfo(int Printer, bool IsOrvik, const QString& Desc, int DspID, int DspType, QString& DescOut,
                        int& DspIDOut, int& DspTypeOut);
    QString GetOrvikVersion();
    QString GetPrinterVersion(uchar Printer);
    QList<int> GetPrintersArray();
    bool IsNetworkLoaded();
    bool SetDateTime(int Printer, double Value);
    void Release();

    // The automation date (days since 30 December 1899; the fraction is the time of day, also for
    // negative dates) as a local time.
    static QDateTime FromAutomationDate(double date);

  Q_SIGNALS:
    void OnTicketPrinted(int Printer, int TckNo, int NumTcks, qlonglong Value, bool IsCounted, bool IsClient,
                         int SeqNo, int SeqID);
    void OnPrintStatus(int StatusNo, int Printer, const QString& Message);

  private:
    // Runs an operation; an exception becomes the error reply with its message.
    template <typename T> T guarded(const std::function<T()>& operation);
    void guarded(const std::function<void()>& operation);

    NuvraMon5Server& server_;
    int number_;
};

class NuvraMon5Server : public QObject, protected QDBusContext {
    Q_OBJECT

  public:
    static constexpr const char* SERVICE = "org.nuvra.NuvraMon";
    static constexpr const char* FACTORY_PATH = "/org/nuvra/NuvraMon5";

    explicit NuvraMon5Server(TMainForm& form, const QDBusConnection& bus = QDBusConnection::sessionBus());
    ~NuvraMon5Server() override;

    // Registers the factory and takes the bus name; false (and nothing registered) on failure.
    bool start();
    bool started() const { return started_; }

    QDBusObjectPath CreateObject();
    QDBusObjectPath GetActiveObject();

    TMainForm& form() { return form_; }
    QDBusConnection& bus() { return bus_; }
    int objectCount() const { return objects_.size(); }
    // Drops one hold of `client` on the object; the object ends with its last hold.
    void release(TNuvraMon5* object, const QString& client);

  private:
    void hold(TNuvraMon5* object, const QString& client);
    void clientLeft(const QString& client);
    void destroyObject(TNuvraMon5* object);

    TMainForm& form_;
    QDBusConnection bus_;
    bool started_ = false;
    int nextNumber_ = 1;
    QList<TNuvraMon5*> objects_;              // oldest first
    QMap<TNuvraMon5*, QStringList> holders_;  // bus names, one entry per hold
    QDBusServiceWatcher* watcher_ = nullptr;
    TNuvraMon5* hooked_ = nullptr;            // the object the window's hooks point to
};

// The activation file "org.nuvra.NuvraMon.service" in $XDG_DATA_HOME/dbus-1/services and the
// interface descriptions beside it in dbus-1/interfaces.
struct NuvraMon5Registration {
    static QString serviceFile();
    static bool install(const QString& program);
    static bool remove();
};
