// The test client's window: the console, the twelve printer lamps and, expanded, the side panel of
// numbers, the pages of buttons and the memo. Every button runs one operation of TClientCore with
// the side panel's values.
//
// The window starts compact. A double click on the label above the console toggles it; going from
// compact to expanded asks for the monitor's password first, and without it only "Basic operations"
// stays visible.
#pragma once

#include <QList>
#include <QString>
#include <QWidget>

#include <functional>

#include "testclient/client_core.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTabWidget;
class TPasswordDlg;

class TMainForm2 : public QWidget {
    Q_OBJECT

  public:
    enum Page { PAGE_BASIC, PAGE_REPORTS, PAGE_PRINTING, PAGE_DISPLAY, PAGE_TICKETS, PAGES };

    TMainForm2(NuvraMon5Client& client, bool writeStdout = false, QWidget* parent = nullptr);
    ~TMainForm2() override;

    TClientCore& core() { return core_; }
    void console(const QString& text, int colour = CLIENT_BLACK);
    struct ConsoleLine {
        QString text;
        int colour;
    };
    const QList<ConsoleLine>& consoleLines() const { return lines_; }

    bool expanded() const { return expanded_; }
    // What a double click on the label does.
    void toggleSize();
    bool pageVisible(Page page) const;
    TPasswordDlg* passwordDialog() const { return password_; }

    // The widgets by the names of their captions, for tests and the screenshot.
    QPushButton* button(const QString& caption) const;
    QSpinBox* printerField() const { return printer_; }
    QSpinBox* ticketField() const { return ticket_; }
    QSpinBox* countField() const { return count_; }
    QSpinBox* lineField() const { return line_; }
    QSpinBox* displayField() const { return display_; }
    QSpinBox* zNumberField() const { return zNumber_; }
    QLineEdit* displayText() const { return displayText_; }
    QLineEdit* ticketText() const { return ticketText_; }
    QRadioButton* alignment(TClientCore::Alignment alignment) const;
    QCheckBox* flashing() const { return flashing_; }
    QCheckBox* preFlash() const { return preFlash_; }
    QCheckBox* usePrinterDisplay() const { return usePrinterDisplay_; }
    QCheckBox* showPrice() const { return showPrice_; }
    QPlainTextEdit* memo() const { return memo_; }
    QTabWidget* pages() const { return pages_; }
    QWidget* lamp(int number) const; // Shape1..Shape13

  protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void buildWindow();
    QWidget* buildSidePanel();
    QWidget* buildPages();
    QPushButton* addButton(QWidget* page, const QString& caption, const std::function<void()>& action);
    void showLamps();
    void showMemo();
    void setBusy(bool busy);
    void setExpanded(bool expanded);
    TClientCore::DisplayRequest displayRequest() const;

    TClientCore core_;
    bool writeStdout_;
    bool expanded_ = true;
    QList<ConsoleLine> lines_;

    QLabel* title_ = nullptr;
    QPlainTextEdit* console_ = nullptr;
    QList<QWidget*> lamps_;
    QWidget* expandedPart_ = nullptr;
    QSpinBox* printer_ = nullptr;
    QSpinBox* ticket_ = nullptr;
    QSpinBox* count_ = nullptr;
    QSpinBox* line_ = nullptr;
    QSpinBox* display_ = nullptr;
    QSpinBox* zNumber_ = nullptr;
    QLineEdit* displayText_ = nullptr;
    QLineEdit* ticketText_ = nullptr;
    QRadioButton* alignments_[4] = {};
    QCheckBox* flashing_ = nullptr;
    QCheckBox* preFlash_ = nullptr;
    QCheckBox* usePrinterDisplay_ = nullptr;
    QCheckBox* showPrice_ = nullptr;
    QPlainTextEdit* memo_ = nullptr;
    QTabWidget* pages_ = nullptr;
    QList<QPushButton*> buttons_;
    TPasswordDlg* password_ = nullptr;
    bool showingMemo_ = false;
};
