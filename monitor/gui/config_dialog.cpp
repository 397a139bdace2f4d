#include "monitor/gui/config_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHostInfo>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include <stdexcept>

#include "monitor/zutils.h"
#include "platform/icmp_echo.h"

namespace {

const int SECTION_WIDTHS[TFrmConfig::COLUMNS] = {60, 200, 68, 68, 73, 85};
const char* const SECTIONS[TFrmConfig::COLUMNS] = {"Printer #",  "Description", "Prn Model",
                                                   "Display #", "Dsp Model",   "Not Counted"};

// Columns 2 to 4 take one required and one optional digit.
class DigitsDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override {
        QWidget* editor = QStyledItemDelegate::createEditor(parent, option, index);
        if (auto* line = qobject_cast<QLineEdit*>(editor)) line->setInputMask(QStringLiteral("09;"));
        return editor;
    }
};

int CellNumber(const QTableWidgetItem* item) {
    bool ok = false;
    const int value = item ? item->text().trimmed().toInt(&ok) : 0;
    return ok ? value : 0;
}

QString CellText(const QTableWidgetItem* item) {
    return item ? item->text().trimmed() : QString();
}

} // namespace

TFrmConfig::TFrmConfig(ZUtils& core, QWidget* parent) : QDialog(parent), core_(core) {
    setWindowTitle(QStringLiteral("Configuration Editor"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    echo = [](const QString& host, int timeoutMs) {
        return platform::icmp_echo(host.toStdString(), timeoutMs);
    };
    pages_ = new QTabWidget(this);
    pages_->addTab(networkPage(), QStringLiteral("Network"));
    pages_->addTab(connectionPage(), QStringLiteral("Connection"));

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    ok_ = buttons->button(QDialogButtonBox::Ok);
    ok_->setDefault(true);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        try {
            Save();
        } catch (const std::exception& e) {
            // The main window's error handler writes it to the console.
            reject();
            throw;
        }
        accept();
    });
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(pages_);
    layout->addWidget(buttons);

    lampTimer_.setSingleShot(true);
    lampTimer_.setInterval(LAMP_MS);
    connect(&lampTimer_, &QTimer::timeout, this, [this] { setLamp(LAMP_GREY); });
    fill();
}

QWidget* TFrmConfig::networkPage() {
    auto* page = new QWidget;
    grid_ = new QTableWidget(ROWS, COLUMNS, page);
    grid_->verticalHeader()->hide();
    for (int c = 0; c < COLUMNS; ++c) {
        grid_->setHorizontalHeaderItem(c, new QTableWidgetItem(QLatin1String(SECTIONS[c])));
        grid_->setColumnWidth(c, SECTION_WIDTHS[c] - 1);
    }
    grid_->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    grid_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    grid_->setTabKeyNavigation(true);
    grid_->setEditTriggers(QAbstractItemView::AllEditTriggers);
    auto* digits = new DigitsDelegate(grid_);
    for (int c = 2; c <= 4; ++c)
        grid_->setItemDelegateForColumn(c, digits);
    grid_->setToolTip(QStringLiteral(
        "Prn Model\n   0 = Penna\n   1 = Orvik\n\nDsp Model\n   0 = 3+2\n   1 = Standard\n\nNot Counted\n"
        "   * = all tickets (usually Orvik printer)\n   1,2,3 = tickets 1,2 and 3 are not counted, for "
        "example."));
    grid_->horizontalHeader()->setToolTip(QStringLiteral("Dsp. Type = 0 (non-scrolling), 1 (scrolling)"));
    grid_->installEventFilter(this);
    grid_->viewport()->installEventFilter(this);
    connect(grid_, &QTableWidget::itemChanged, this, &TFrmConfig::changed);

    manual_ = new QCheckBox(QStringLiteral("Auto-display prices on all manually selected tickets"), page);
    manual_->setToolTip(QStringLiteral("Each manually printed ticket will have the price displayed \n"
                                       "on a matrix display if one is associated with the printer."));
    software_ = new QCheckBox(QStringLiteral("Auto-display prices on all software selected tickets"), page);
    connect(manual_, &QCheckBox::clicked, this, &TFrmConfig::changed);
    connect(software_, &QCheckBox::clicked, this, &TFrmConfig::changed);

    maxPrinters_ = new QSpinBox(page);
    maxPrinters_->setRange(1, ROWS);
    maxPrinters_->setToolTip(QStringLiteral("Set to maximum Printer ID, or a higher number (max = 12) \n"
                                            "if it is anticipated that additional printers will be added "
                                            "to the\nnetwork at a later date."));
    connect(maxPrinters_, &QSpinBox::valueChanged, this, &TFrmConfig::changed);

    auto* count = new QHBoxLayout;
    count->addWidget(new QLabel(QStringLiteral("Max Printers"), page));
    count->addWidget(maxPrinters_);
    count->addStretch();
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(grid_);
    layout->addWidget(manual_);
    layout->addWidget(software_);
    layout->addLayout(count);
    int width = 0;
    for (int w : SECTION_WIDTHS)
        width += w;
    grid_->setMinimumWidth(width + 24);
    return page;
}

QWidget* TFrmConfig::connectionPage() {
    auto* page = new QWidget;
    auto* mode = new QGroupBox(QStringLiteral("Orvik System Server"), page);
    mode->setToolTip(QStringLiteral("Orvik System Server connection may \nbe on this computer (Local) or "
                                    "another\ncomputer on the network (Remote)."));
    local_ = new QRadioButton(QStringLiteral("Local"), mode);
    remote_ = new QRadioButton(QStringLiteral("Remote"), mode);
    auto* modeLayout = new QVBoxLayout(mode);
    modeLayout->addWidget(local_);
    modeLayout->addWidget(remote_);
    connect(local_, &QRadioButton::clicked, this, [this] { chooseMode(false); });
    connect(remote_, &QRadioButton::clicked, this, [this] { chooseMode(true); });

    portGroup_ = new QGroupBox(QStringLiteral("COM Port"), page);
    comPort_ = new QSpinBox(portGroup_);
    comPort_->setRange(1, 9);
    comPort_->setToolTip(QStringLiteral("The port number to which the Nuvra Interface box\nis connected "
                                        "when running in Local mode."));
    (new QVBoxLayout(portGroup_))->addWidget(comPort_);
    connect(comPort_, &QSpinBox::valueChanged, this, &TFrmConfig::changed);

    remoteGroup_ = new QGroupBox(QStringLiteral("Remote Location"), page);
    address_ = new QLineEdit(remoteGroup_);
    connect(address_, &QLineEdit::textEdited, this, &TFrmConfig::changed);
    lampLabel_ = new QLabel(remoteGroup_);
    lampLabel_->setFixedSize(16, 16);
    auto* ping = new QPushButton(QStringLiteral("Ping"), remoteGroup_);
    ping->setToolTip(QStringLiteral("Check if network PC, as given by\nIP address, is on-line."));
    connect(ping, &QPushButton::clicked, this, &TFrmConfig::Ping);
    auto* hostName = new QPushButton(QStringLiteral("Host name?"), remoteGroup_);
    hostName->setToolTip(QStringLiteral("This function will access the Domain\nName Server (DNS), if "
                                        "available, and\nreturn the IP address of the PC host\nname.\n"));
    connect(hostName, &QPushButton::clicked, this, [this] {
        const QString name = QInputDialog::getText(this, QStringLiteral("Host name --> IP Address"),
                                                   QStringLiteral("Enter host name"));
        if (!name.isEmpty()) lookUp(name);
    });
    auto* remoteLayout = new QGridLayout(remoteGroup_);
    remoteLayout->addWidget(new QLabel(QStringLiteral("Host IP Address:"), remoteGroup_), 0, 0);
    remoteLayout->addWidget(address_, 0, 1);
    remoteLayout->addWidget(lampLabel_, 0, 2);
    remoteLayout->addWidget(ping, 1, 1);
    remoteLayout->addWidget(hostName, 1, 2);

    auto* layout = new QVBoxLayout(page);
    layout->addWidget(mode);
    layout->addWidget(portGroup_);
    layout->addWidget(remoteGroup_);
    layout->addStretch();
    setLamp(LAMP_GREY);
    return page;
}

void TFrmConfig::fill() {
    const PrinterTable& table = core_.network().table;
    const QSignalBlocker blockGrid(grid_);
    for (int r = 0; r < ROWS; ++r) {
        const PrinterRow& row = table.rows[r + 1];
        const QString cells[COLUMNS] = {QString::number(r + 1),          row.description,
                                        QString::number(row.model),      QString::number(row.display),
                                        QString::number(row.displayModel), row.notCounted};
        for (int c = 0; c < COLUMNS; ++c) {
            auto* item = new QTableWidgetItem(cells[c]);
            if (c == 0) item->setFlags(item->flags() & ~Qt::ItemIsEditable);
            grid_->setItem(r, c, item);
        }
    }
    manual_->setChecked(table.autoDisplayManual);
    software_->setChecked(table.autoDisplaySoftware);
    {
        const QSignalBlocker block(maxPrinters_);
        maxPrinters_->setValue(table.count);
    }
    openedRemote_ = core_.remote();
    {
        const QSignalBlocker block(comPort_);
        comPort_->setValue(MonitorSettings::ReadServerPort());
    }
    address_->setText(MonitorSettings::ReadHost());
    (openedRemote_ ? remote_ : local_)->setChecked(true);
    portGroup_->setEnabled(!openedRemote_);
    remoteGroup_->setEnabled(openedRemote_);
    pages_->setCurrentIndex(0);
    ok_->setEnabled(false);
}

void TFrmConfig::changed() {
    ok_->setEnabled(true);
}

void TFrmConfig::chooseMode(bool remote) {
    portGroup_->setEnabled(!remote);
    remoteGroup_->setEnabled(remote);
    if (remote) address_->selectAll();
    setLamp(LAMP_GREY);
    changed();
}

bool TFrmConfig::eventFilter(QObject* watched, QEvent* event) {
    if ((watched == grid_ || watched == grid_->viewport()) &&
        (event->type() == QEvent::KeyPress || event->type() == QEvent::MouseButtonPress))
        changed();
    return QDialog::eventFilter(watched, event);
}

void TFrmConfig::setLamp(Lamp lamp) {
    lamp_ = lamp;
    static const char* const colours[] = {"#a0a0a0", "#00c000", "#e00000"};
    lampLabel_->setStyleSheet(QStringLiteral("background: %1; border-radius: 8px; border: 1px solid #404040")
                                  .arg(QLatin1String(colours[lamp])));
    lampLabel_->repaint();
}

void TFrmConfig::Ping() {
    setLamp(LAMP_GREY);
    const QString host = address_->text().trimmed();
    if (host.isEmpty()) return;
    setLamp(echo(host, PING_TIMEOUT_MS) ? LAMP_GREEN : LAMP_RED);
    lampTimer_.start();
}

void TFrmConfig::lookUp(const QString& name) {
    QHostInfo::lookupHost(name, this, [this, name](const QHostInfo& info) {
        QApplication::beep();
        if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
            if (message)
                message(QStringLiteral("Unresolved host name - ") + name);
            else
                QMessageBox::critical(this, windowTitle(), QStringLiteral("Unresolved host name - ") + name);
            return;
        }
        address_->setText(info.addresses().first().toString());
        changed();
    });
}

void TFrmConfig::show_message(const QString& text) {
    if (message)
        message(text);
    else
        QMessageBox::information(this, windowTitle(), text);
}

void TFrmConfig::Save() {
    MonitorSettings::WriteServerPort(comPort_->value());
    const bool remote = remote_->isChecked();
    if (remote) {
        if (!address_->text().trimmed().isEmpty()) MonitorSettings::WriteHost(address_->text().trimmed());
    } else {
        MonitorSettings::WriteHost(QStringLiteral("localhost"));
    }
    const QString path = MonitorSettings::printerConfigPath(MonitorSettings::ReadHost());
    if (remote != openedRemote_) {
        show_message(QStringLiteral("Nuvra Server must be restarted for changes to take effect."));
        return;
    }

    PrinterTable table = core_.network().table;
    table.autoDisplayManual = manual_->isChecked();
    table.autoDisplaySoftware = software_->isChecked();
    table.count = maxPrinters_->value();
    for (int r = 0; r < ROWS; ++r) {
        PrinterRow& row = table.rows[r + 1];
        row.description = CellText(grid_->item(r, 1));
        row.model = CellNumber(grid_->item(r, 2));
        row.display = CellNumber(grid_->item(r, 3));
        row.displayModel = CellNumber(grid_->item(r, 4));
        row.notCounted = CellText(grid_->item(r, 5));
    }
    if (!MonitorSettings::writePrinterConfig(path, table))
        throw std::runtime_error(QStringLiteral("Unable to write %1").arg(path).toStdString());
    if (table.count != core_.network().count()) {
        core_.settings().writeMaxPrinters(table.count);
        show_message(QStringLiteral("Close all Nuvra Clients/Server for changes to take effect"));
    }
    core_.ReloadPrinterTable();
}
