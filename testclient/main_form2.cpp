#include "testclient/main_form2.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QEvent>
#include <QFontDatabase>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include <cstdio>

#include "monitor/gui/password_dialog.h"

namespace {

QColor ColourOf(int code) {
    return code > 0 ? QColor(Qt::blue) : code < 0 ? QColor(Qt::red) : QColor(Qt::black);
}

void Paint(QWidget* lamp, const QColor& colour) {
    lamp->setProperty("colour", colour);
    lamp->setStyleSheet(QStringLiteral("background-color: %1; border: 1px solid black; border-radius: 7px;")
                            .arg(colour.name()));
}

QSpinBox* Number(int low, int high, int value = 1) {
    auto* box = new QSpinBox;
    box->setRange(low, high);
    box->setValue(value);
    return box;
}

} // namespace

TMainForm2::TMainForm2(NuvraMon5Client& client, bool writeStdout, QWidget* parent)
    : QWidget(parent), core_(client), writeStdout_(writeStdout) {
    setObjectName(QStringLiteral("MainForm2"));
    setWindowTitle(QStringLiteral("Nuvra Client (Test Program)"));
    setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    password_ = new TPasswordDlg(this);
    buildWindow();
    connect(&core_, &TClientCore::consoleLine, this, [this](const QString& text, int colour) { console(text, colour); });
    connect(&core_, &TClientCore::lampsChanged, this, &TMainForm2::showLamps);
    connect(&core_, &TClientCore::memoChanged, this, &TMainForm2::showMemo);
    connect(&core_, &TClientCore::busyChanged, this, &TMainForm2::setBusy);
    connect(memo_, &QPlainTextEdit::textChanged, this, [this] {
        if (!showingMemo_) core_.setMemo(memo_->toPlainText().split(QLatin1Char('\n')));
    });
    core_.confirmSetAll = [this] {
        return QMessageBox::question(this, QStringLiteral("Confirm"), QStringLiteral("Set all ticket text?"),
                                     QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    };
    core_.beep = [] { QApplication::beep(); };
    setExpanded(false);
}

TMainForm2::~TMainForm2() = default;

void TMainForm2::buildWindow() {
    auto* layout = new QVBoxLayout(this);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    title_ = new QLabel(QStringLiteral("Nuvra / Printer events"), this);
    title_->setToolTip(QStringLiteral("Double click: more or fewer controls"));
    title_->installEventFilter(this);
    layout->addWidget(title_);

    console_ = new QPlainTextEdit(this);
    console_->setObjectName(QStringLiteral("Console"));
    console_->setReadOnly(true);
    console_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    console_->setMaximumBlockCount(500);
    console_->setFixedHeight(220);
    layout->addWidget(console_);

    auto* row = new QHBoxLayout;
    for (int i = 1; i <= TClientCore::LAMPS + 1; ++i) {
        auto* lamp = new QFrame(this);
        lamp->setObjectName(QStringLiteral("Shape%1").arg(i));
        if (i <= TClientCore::LAMPS) {
            lamp->setFixedSize(32, 16);
            Paint(lamp, Qt::red);
            lamp->setToolTip(QStringLiteral("Printer #%1").arg(i));
            row->addWidget(lamp);
        } else {
            // The reference square of the out-of-tickets colour.
            lamp->setFixedSize(9, 9);
            Paint(lamp, TClientCore::OUT_OF_TICKETS);
            lamp->hide();
        }
        lamps_.append(lamp);
    }
    row->addStretch(1);
    layout->addLayout(row);

    expandedPart_ = new QWidget(this);
    auto* lower = new QHBoxLayout(expandedPart_);
    lower->setContentsMargins(0, 0, 0, 0);
    lower->addWidget(buildPages(), 0, Qt::AlignTop);
    memo_ = new QPlainTextEdit(expandedPart_);
    memo_->setObjectName(QStringLiteral("Memo"));
    memo_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    memo_->setLineWrapMode(QPlainTextEdit::NoWrap);
    memo_->setMinimumWidth(300);
    lower->addWidget(memo_, 1);
    lower->addWidget(buildSidePanel(), 0, Qt::AlignTop);
    layout->addWidget(expandedPart_);
    // The width always covers the side panel and the pages.
    console_->setMinimumWidth(expandedPart_->sizeHint().width());
}

QWidget* TMainForm2::buildSidePanel() {
    auto* panel = new QGroupBox(expandedPart_);
    panel->setObjectName(QStringLiteral("SidePanel"));
    auto* form = new QFormLayout(panel);
    printer_ = Number(1, 12);
    ticket_ = Number(0, 15);
    count_ = Number(1, 12);
    line_ = Number(1, 28);
    display_ = Number(1, 12);
    form->addRow(QStringLiteral("Printer"), printer_);
    form->addRow(QStringLiteral("Ticket"), ticket_);
    form->addRow(QStringLiteral("No. Tcks."), count_);
    form->addRow(QStringLiteral("Line"), line_);
    form->addRow(QStringLiteral("Display"), display_);
    return panel;
}

QPushButton* TMainForm2::addButton(QWidget* page, const QString& caption, const std::function<void()>& action) {
    auto* button = new QPushButton(caption, page);
    connect(button, &QPushButton::clicked, this, action);
    buttons_.append(button);
    return button;
}

QWidget* TMainForm2::buildPages() {
    pages_ = new QTabWidget(expandedPart_);
    auto P = [this] { return printer_->value(); };
    auto T = [this] { return ticket_->value(); };

    auto* basic = new QWidget;
    auto* grid = new QGridLayout(basic);
    const QList<QPair<QString, std::function<void()>>> basics = {
        {QStringLiteral("Orvik Server version"), [this] { core_.orvikVersion(); }},
        {QStringLiteral("Printer version"), [=, this] { core_.printerVersion(P()); }},
        {QStringLiteral("Printer model"), [=, this] { core_.printerModel(P()); }},
        {QStringLiteral("Number of printers"), [this] { core_.printerCount(); }},
        {QStringLiteral("Network loaded?"), [this] { core_.networkLoaded(); }},
        {QStringLiteral("Get ticket price"), [=, this] { core_.ticketPrice(P(), T()); }},
        {QStringLiteral("Get ticket line"), [=, this] { core_.ticketLine(P(), T(), line_->value()); }},
        {QStringLiteral("Refresh printer array"), [this] { core_.refreshLamps(); }},
        {QStringLiteral("Synchronise time"), [=, this] { core_.synchroniseTime(P()); }},
        {QStringLiteral("Reconnect"), [this] { core_.reconnect(); }},
    };
    for (int i = 0; i < basics.size(); ++i)
        grid->addWidget(addButton(basic, basics[i].first, basics[i].second), i / 2, i % 2);

    auto* reports = new QWidget;
    grid = new QGridLayout(reports);
    grid->addWidget(addButton(reports, QStringLiteral("ZReport"), [=, this] { core_.zReport(P()); }), 0, 0);
    grid->addWidget(addButton(reports, QStringLiteral("Preview Z"), [=, this] { core_.previewZ(P()); }), 0, 1);
    grid->addWidget(addButton(reports, QStringLiteral("XReport"), [=, this] { core_.xReport(P(), T()); }), 1, 0);
    zNumber_ = Number(1, 9999);
    grid->addWidget(
        addButton(reports, QStringLiteral("ZReport No."), [=, this] { core_.zReportNumber(P(), zNumber_->value()); }), 2,
        0);
    grid->addWidget(zNumber_, 2, 1);
    grid->setRowStretch(3, 1);

    auto* printing = new QWidget;
    auto* column = new QVBoxLayout(printing);
    showPrice_ = new QCheckBox(QStringLiteral("Show ticket price on associated display unit"), printing);
    showPrice_->setChecked(true);
    column->addWidget(addButton(printing, QStringLiteral("PrintTicket"),
                                [=, this] { core_.printTicket(P(), T(), count_->value(), showPrice_->isChecked()); }));
    column->addWidget(showPrice_);
    column->addStretch(1);

    auto* display = new QWidget;
    grid = new QGridLayout(display);
    displayText_ = new QLineEdit(QStringLiteral("123.45"), display);
    displayText_->setObjectName(QStringLiteral("InputText"));
    grid->addWidget(new QLabel(QStringLiteral("Input Text"), display), 0, 0);
    grid->addWidget(displayText_, 0, 1);
    auto* align = new QGroupBox(QStringLiteral("Alignment"), display);
    auto* alignLayout = new QVBoxLayout(align);
    const QString names[4] = {QStringLiteral("Left"), QStringLiteral("Right"), QStringLiteral("Centre"),
                              QStringLiteral("Scroll")};
    auto* group = new QButtonGroup(align);
    for (int i = 0; i < 4; ++i) {
        alignments_[i] = new QRadioButton(names[i], align);
        group->addButton(alignments_[i]);
        alignLayout->addWidget(alignments_[i]);
    }
    alignment(TClientCore::Alignment::Centre)->setChecked(true);
    grid->addWidget(align, 1, 0);
    auto* effects = new QGroupBox(QStringLiteral("Effects"), display);
    auto* effectsLayout = new QVBoxLayout(effects);
    flashing_ = new QCheckBox(QStringLiteral("Flashing"), effects);
    preFlash_ = new QCheckBox(QStringLiteral("Pre-Flash"), effects);
    effectsLayout->addWidget(flashing_);
    effectsLayout->addWidget(preFlash_);
    grid->addWidget(effects, 1, 1);
    usePrinterDisplay_ = new QCheckBox(QStringLiteral("Use display unit associated with printer"), display);
    grid->addWidget(usePrinterDisplay_, 2, 0, 1, 2);
    grid->addWidget(addButton(display, QStringLiteral("Display"), [this] { core_.display(displayRequest()); }), 3,
                    0);

    auto* tickets = new QWidget;
    grid = new QGridLayout(tickets);
    ticketText_ = new QLineEdit(tickets);
    ticketText_->setObjectName(QStringLiteral("TicketText"));
    grid->addWidget(ticketText_, 0, 0, 1, 2);
    const QList<QPair<QString, std::function<void()>>> ticketButtons = {
        {QStringLiteral("Set ticket price"), [=, this] { core_.setTicketPrice(P(), T(), ticketText_->text()); }},
        {QStringLiteral("Set ticket line"),
         [=, this] { core_.setTicketLine(P(), T(), line_->value(), ticketText_->text()); }},
        {QStringLiteral("Get ticket price"), [=, this] { core_.ticketPrice(P(), T()); }},
        {QStringLiteral("Get ticket line"), [=, this] { core_.ticketLine(P(), T(), line_->value()); }},
        {QStringLiteral("Clear Text"), [=, this] { core_.clearText(P(), T()); }},
        {QStringLiteral("Get all ticket text"),
         [=, this] {
             core_.getAllTicketText(P(), T());
             memo_->verticalScrollBar()->setValue(0);
         }},
        {QStringLiteral("Set all ticket text"), [=, this] { core_.setAllTicketText(P(), T(), core_.memo()); }},
    };
    for (int i = 0; i < ticketButtons.size(); ++i)
        grid->addWidget(addButton(tickets, ticketButtons[i].first, ticketButtons[i].second), 1 + i / 2, i % 2);

    pages_->addTab(basic, QStringLiteral("Basic operations"));
    pages_->addTab(reports, QStringLiteral("Reports"));
    pages_->addTab(printing, QStringLiteral("Printing"));
    pages_->addTab(display, QStringLiteral("Display"));
    pages_->addTab(tickets, QStringLiteral("Tickets"));
    pages_->setCurrentIndex(PAGE_REPORTS);
    // Every tab in sight, without scroll buttons.
    pages_->setMinimumWidth(pages_->tabBar()->sizeHint().width() + 8);
    return pages_;
}

QRadioButton* TMainForm2::alignment(TClientCore::Alignment alignment) const {
    return alignments_[static_cast<int>(alignment)];
}

TClientCore::DisplayRequest TMainForm2::displayRequest() const {
    TClientCore::DisplayRequest request;
    request.printer = printer_->value();
    request.display = display_->value();
    request.text = displayText_->text();
    request.alignment = TClientCore::Alignment::Centre;
    for (int i = 0; i < 4; ++i)
        if (alignments_[i]->isChecked()) request.alignment = static_cast<TClientCore::Alignment>(i);
    request.flashing = flashing_->isChecked();
    request.preFlash = preFlash_->isChecked();
    request.usePrinterDisplay = usePrinterDisplay_->isChecked();
    return request;
}

QPushButton* TMainForm2::button(const QString& caption) const {
    // Buttons on two pages ("Get ticket price") act alike: the first one found.
    for (QPushButton* b : buttons_)
        if (b->text() == caption) return b;
    return nullptr;
}

QWidget* TMainForm2::lamp(int number) const {
    return number >= 1 && number <= lamps_.size() ? lamps_[number - 1] : nullptr;
}

void TMainForm2::console(const QString& text, int colour) {
    lines_.append({text, colour});
    while (lines_.size() > 500)
        lines_.removeFirst();
    if (writeStdout_) {
        const QByteArray bytes = text.toLocal8Bit() + '\n';
        std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
        std::fflush(stdout);
    }
    console_->appendHtml(QStringLiteral("<span style=\"color:%1; white-space:pre\">%2</span>")
                             .arg(ColourOf(colour).name(), text.toHtmlEscaped()));
    console_->verticalScrollBar()->setValue(console_->verticalScrollBar()->maximum());
}

void TMainForm2::showLamps() {
    const QList<TClientCore::Lamp>& lamps = core_.lamps();
    for (int i = 0; i < lamps.size(); ++i) {
        lamps_[i]->setVisible(lamps[i].visible);
        lamps_[i]->setToolTip(lamps[i].tooltip);
        Paint(lamps_[i], lamps[i].colour);
    }
}

void TMainForm2::showMemo() {
    showingMemo_ = true;
    memo_->setPlainText(core_.memo().join(QLatin1Char('\n')));
    showingMemo_ = false;
}

void TMainForm2::setBusy(bool busy) {
    setEnabled(!busy);
    if (busy)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
}

void TMainForm2::setExpanded(bool expanded) {
    expanded_ = expanded;
    expandedPart_->setVisible(expanded);
    // The fixed-size layout gives the window the height of what is shown.
    layout()->invalidate();
    layout()->activate();
}

bool TMainForm2::pageVisible(Page page) const {
    return pages_->isTabVisible(page);
}

void TMainForm2::toggleSize() {
    if (expanded_) {
        setExpanded(false);
        return;
    }
    const int current = pages_->currentIndex();
    for (int page = 0; page < PAGES; ++page)
        pages_->setTabVisible(page, page == PAGE_BASIC);
    if (password_->check()) {
        for (int page = 0; page < PAGES; ++page)
            pages_->setTabVisible(page, true);
        pages_->setCurrentIndex(current);
    }
    setExpanded(true);
}

bool TMainForm2::eventFilter(QObject* watched, QEvent* event) {
    if (watched == title_ && event->type() == QEvent::MouseButtonDblClick) {
        toggleSize();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

bool TMainForm2::event(QEvent* event) {
    if (event->type() == QEvent::WindowActivate) {
        if (const QScreen* s = screen()) move(s->availableGeometry().topLeft());
        console_->viewport()->update();
        core_.activated();
    }
    return QWidget::event(event);
}
