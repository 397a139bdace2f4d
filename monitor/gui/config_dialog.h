// The configuration dialog: the printer table with its switches and count ("Network"), and where
// the system server runs ("Connection"). "OK" writes the server's port and the library's host; the
// printer table is written and reloaded only when the Local/Remote choice is the one the dialog
// opened with, since a new host means another configuration file and a restart.
#pragma once

#include <QDialog>
#include <QTimer>

#include <functional>

class QCheckBox;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTabWidget;
class QTableWidget;
class QLabel;
class ZUtils;

class TFrmConfig : public QDialog {
    Q_OBJECT

  public:
    static constexpr int ROWS = 12;
    static constexpr int COLUMNS = 6;
    static constexpr int PING_TIMEOUT_MS = 4000;
    static constexpr int LAMP_MS = 2000;
    enum Lamp { LAMP_GREY, LAMP_GREEN, LAMP_RED };

    TFrmConfig(ZUtils& core, QWidget* parent = nullptr);

    // The "OK" steps. Throws std::runtime_error when the configuration file cannot be written.
    void Save();
    // Information boxes; tests collect the texts instead.
    std::function<void(const QString&)> message;
    // The echo probe (tests put their own in).
    std::function<bool(const QString& host, int timeoutMs)> echo;

    QTableWidget* grid() const { return grid_; }
    QCheckBox* manualBox() const { return manual_; }
    QCheckBox* softwareBox() const { return software_; }
    QSpinBox* maxPrinters() const { return maxPrinters_; }
    QRadioButton* localButton() const { return local_; }
    QRadioButton* remoteButton() const { return remote_; }
    QSpinBox* comPort() const { return comPort_; }
    QLineEdit* address() const { return address_; }
    QPushButton* okButton() const { return ok_; }
    QTabWidget* pages() const { return pages_; }
    Lamp lamp() const { return lamp_; }
    void Ping();
    // The resolved address of a host name, or the error box.
    void lookUp(const QString& name);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void fill();
    void chooseMode(bool remote);
    void setLamp(Lamp lamp);
    void changed();
    void show_message(const QString& text);
    QWidget* networkPage();
    QWidget* connectionPage();

    ZUtils& core_;
    bool openedRemote_ = false;
    Lamp lamp_ = LAMP_GREY;
    QTimer lampTimer_;

    QTabWidget* pages_ = nullptr;
    QTableWidget* grid_ = nullptr;
    QCheckBox* manual_ = nullptr;
    QCheckBox* software_ = nullptr;
    QSpinBox* maxPrinters_ = nullptr;
    QRadioButton* local_ = nullptr;
    QRadioButton* remote_ = nullptr;
    QGroupBox* portGroup_ = nullptr;
    QSpinBox* comPort_ = nullptr;
    QGroupBox* remoteGroup_ = nullptr;
    QLineEdit* address_ = nullptr;
    QLabel* lampLabel_ = nullptr;
    QPushButton* ok_ = nullptr;
};
