// A client of the NuvraMon5 automation object on D-Bus. The bus has no optional parameters; the
// defaults of the automation interface are applied here: PrintTicket(p, t) prints one ticket
// without showing its price, GetZReport(p) reads the current period, SetDisplay(d, text) does not
// flash, GetPrinterVersion() asks printer 1.
#pragma once

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QList>
#include <QString>

#include <memory>

class NuvraMon5Client {
  public:
    static constexpr const char* SERVICE = "org.nuvra.NuvraMon";
    static constexpr const char* FACTORY_PATH = "/org/nuvra/NuvraMon5";
    static constexpr const char* INTERFACE = "org.nuvra.INuvraMon5";
    static constexpr const char* EVENTS = "org.nuvra.INuvraMon5Events";

    explicit NuvraMon5Client(const QDBusConnection& bus = QDBusConnection::sessionBus());
    // CreateObject (a new object) or GetActiveObject (the newest one); false with lastError() set.
    bool create();
    bool attach();
    QString path() const { return path_; }
    // The error of the last call ("org.nuvra.NuvraMon5.Error: ..."); empty when it succeeded.
    QString lastError() const { return lastError_; }

    void PrintTicket(int printer, int ticket, int count = 1, bool displayPrice = false);
    QString GetZReport(int printer, int zIndex = 0);
    QString GetXReport(int printer, int ticket);
    int GetPrinterCount();
    bool MakeConnection();
    void SetDisplay(int display, const QString& text, bool wantFlash = false);
    QString TicketPrice(int printer, int ticket);
    void SetTicketPrice(int printer, int ticket, const QString& price);
    QString TicketLine(int printer, int ticket, int line);
    void SetTicketLine(int printer, int ticket, int line, const QString& text);
    void ClearTicketText(int printer, int ticket);
    struct PrinterInfo {
        bool isOrvik = false;
        QString desc;
        int dspId = 0;
        int dspType = 0;
    };
    // `info` goes in and comes back as the object leaves it.
    void GetPrinterInfo(int printer, PrinterInfo* info);
    QString GetOrvikVersion();
    QString GetPrinterVersion(int printer = 1);
    QList<int> GetPrintersArray();
    bool IsNetworkLoaded();
    bool SetDateTime(int printer, double automationDate);
    void Release();

    QDBusConnection& bus() { return bus_; }

  private:
    QDBusMessage call(const QString& method, const QList<QVariant>& args = {});
    bool getObject(const QString& method);

    QDBusConnection bus_;
    QString path_;
    QString lastError_;
};
