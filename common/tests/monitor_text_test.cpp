// The shared text routines against the examples of the printers' answers and the display rules.
#include <QLocale>
#include <QTest>

#include "common/monitor_text.h"

class MonitorTextTest : public QObject {
    Q_OBJECT

  private slots:
    void cleanup() { QLocale::setDefault(QLocale::c()); }

    void answerFields_data();
    void answerFields();
    void mkGeneration_data();
    void mkGeneration();
    void dozVersion();
    void displayFormat_data();
    void displayFormat();
    void scrollFormat_data();
    void scrollFormat();
};

void MonitorTextTest::answerFields_data() {
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("field");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("number"); // -1000 when the default

    QTest::newRow("ticket") << "Y 3 1 2.50 7 7 0 0" << 1 << "3" << 3;
    QTest::newRow("value_text") << "Y 3 1 2.50 7 7 0 0" << 3 << "2.50" << -1000;
    QTest::newRow("record_sequence") << "Y 3 1 2.50 7 7 0 0" << 5 << "7" << 7;
    QTest::newRow("beyond_the_last") << "Y 3 1 2.50 7 7 0 0" << 8 << "" << -1000;
    QTest::newRow("no_y_no_fields") << "N Error" << 1 << "" << -1000;
    QTest::newRow("first_y_counts") << "xY 5 Y 6" << 1 << "5" << 5;
    QTest::newRow("character_after_y_skipped_whatever_it_is") << "Y:12 4" << 1 << "12" << 12;
    QTest::newRow("two_blanks_make_an_empty_field") << "Y  3" << 1 << "" << -1000;
    QTest::newRow("after_the_empty_field") << "Y  3" << 2 << "3" << 3;
    QTest::newRow("y_alone") << "Y" << 1 << "" << -1000;
    QTest::newRow("not_a_number") << "Y 1 abc" << 2 << "abc" << -1000;
    QTest::newRow("trailing_letter") << "Y 12x" << 1 << "12x" << -1000;
    QTest::newRow("negative") << "Y 1 -2" << 2 << "-2" << -2;
    QTest::newRow("plus_sign") << "Y +3" << 1 << "+3" << 3;
    QTest::newRow("too_big") << "Y 99999999999" << 1 << "99999999999" << -1000;
}

void MonitorTextTest::answerFields() {
    QFETCH(QString, answer);
    QFETCH(int, field);
    QFETCH(QString, text);
    QFETCH(int, number);
    const QStringList fields = AnswerFields(answer);
    QCOMPARE(AnswerFieldText(fields, field), text);
    QCOMPARE(AnswerFieldInt(fields, field, -1000), number);
}

void MonitorTextTest::mkGeneration_data() {
    QTest::addColumn<QString>("version");
    QTest::addColumn<QChar>("mk4");
    QTest::addColumn<int>("generation");

    QTest::newRow("mk2") << "TP 78.14 Z71" << QChar('0') << 2;
    QTest::newRow("mk3") << "TP 85.06 Z81" << QChar('0') << 3;
    QTest::newRow("mk3_doz") << "TP 85.21 DOZ Z82" << QChar('0') << 3;
    QTest::newRow("mk4_by_the_registry_digit") << "TP 85.40 Z91" << QChar('9') << 4;
    QTest::newRow("mk4_digit_0_never_matches") << "TP 85.40 Z91" << QChar('0') << 0;
    QTest::newRow("seven_before_the_mk4_digit") << "TP Z71" << QChar('7') << 2;
    QTest::newRow("digits_later_after_z") << "TP Z-8 1 81" << QChar('0') << 3;
    QTest::newRow("nine_dot_and_no_pair") << "TP Z9.1 X" << QChar('0') << 0;
    QTest::newRow("zero_cannot_lead") << "Z 071" << QChar('0') << 2;
    QTest::newRow("digit_at_the_end") << "TP 85.40 Z8" << QChar('0') << 0;
    QTest::newRow("no_z") << "TP 85.06 81" << QChar('0') << 0;
    QTest::newRow("lower_case_z_is_no_z") << "TP 85.06 z81" << QChar('0') << 0;
    QTest::newRow("digits_before_z_ignored") << "81 Z 6x" << QChar('0') << 0;
    QTest::newRow("unknown_digit") << "TP Z51" << QChar('0') << 0;
    QTest::newRow("empty") << "" << QChar('0') << 0;
}

void MonitorTextTest::mkGeneration() {
    QFETCH(QString, version);
    QFETCH(QChar, mk4);
    QFETCH(int, generation);
    QCOMPARE(MkGeneration(version, mk4), generation);
}

void MonitorTextTest::dozVersion() {
    QVERIFY(IsDozVersion("TP 85.21 DOZ Z82"));
    QVERIFY(!IsDozVersion("TP 85.21 doz Z82"));
    QVERIFY(!IsDozVersion("TP 85.06 Z81"));
}

void MonitorTextTest::displayFormat_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("model");
    QTest::addColumn<QString>("shown");

    QTest::newRow("numeric_12.5") << "C"
                                  << "12.5" << 0 << "   12  50";
    QTest::newRow("numeric_1234.5_cut_to_three_digits") << "C"
                                                        << "1234.5" << 0 << "  123  50";
    QTest::newRow("numeric_negative") << "C"
                                      << "-0.5" << 0 << "        0";
    QTest::newRow("numeric_not_a_number") << "C"
                                          << "abc" << 0 << "        0";
    QTest::newRow("numeric_star_digit") << "C"
                                        << "*7" << 0 << "        7";
    QTest::newRow("numeric_star_dash") << "C"
                                       << "*-" << 0 << "         ";
    QTest::newRow("numeric_empty_is_the_filler") << "C"
                                                 << "" << 0 << "  888  88";
    QTest::newRow("numeric_blanks") << "C"
                                    << "   " << 0 << "         ";
    QTest::newRow("numeric_hundredths_with_zero") << "C"
                                                  << "0.07" << 0 << "    0  07";
    QTest::newRow("numeric_rounding_guard") << "C"
                                            << "2.29" << 0 << "    2  29";
    QTest::newRow("numeric_just_below_zero") << "C"
                                             << "-0.0005" << 0 << "    0  00";
    QTest::newRow("numeric_integer") << "C"
                                     << "5" << 0 << "    5  00";
    QTest::newRow("numeric_blanks_around") << "C"
                                           << " 3.5 " << 0 << "    3  50";
    QTest::newRow("numeric_comma_in_c_locale") << "C"
                                               << "12,5" << 0 << "        0";
    QTest::newRow("numeric_dot_in_german_locale") << "de_DE"
                                                  << "12.5" << 0 << "   12  50";
    QTest::newRow("numeric_comma_in_german_locale") << "de_DE"
                                                    << "12,5" << 0 << "   12  50";
    QTest::newRow("numeric_grouping_rejected") << "de_DE"
                                               << "1.234,5" << 0 << "        0";
    QTest::newRow("matrix_text_unchanged") << "C"
                                           << "Hello 1.5" << 1 << "Hello 1.5";
    QTest::newRow("matrix_empty_is_the_filler") << "C"
                                                << "" << 1 << "*****************";
    QTest::newRow("matrix_star_digit") << "C"
                                       << "*7" << 1 << "7";
    QTest::newRow("matrix_star_dash") << "C"
                                      << "*-" << 1 << " ";
    QTest::newRow("matrix_star_letter") << "C"
                                        << "*a" << 1 << "*a";
    QTest::newRow("other_model_empty") << "C"
                                       << "12.5" << 2 << "";
    QTest::newRow("other_model_star_digit") << "C"
                                            << "*3" << 2 << "3";
}

void MonitorTextTest::displayFormat() {
    QFETCH(QString, locale);
    QFETCH(QString, text);
    QFETCH(int, model);
    QFETCH(QString, shown);
    QLocale::setDefault(QLocale(locale));
    QCOMPARE(DisplayFormat(text, model), shown);
    QCOMPARE(FillerText(model), DisplayFormat(QString(), model));
}

void MonitorTextTest::scrollFormat_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("sent");

    QTest::newRow("left_flashing_lower_case") << "l1\tHello"
                                              << "PL F+ I Hello";
    QTest::newRow("scroll_steady") << "M0\tNOW 12"
                                   << "PM F- I NOW 12";
    QTest::newRow("right") << "R0\tx"
                           << "PR F- I x";
    QTest::newRow("unknown_letter_is_centre") << "X1\tx"
                                              << "PC F+ I x";
    QTest::newRow("unknown_digit_is_steady") << "C2\tx"
                                             << "PC F- I x";
    QTest::newRow("long_code") << "L10\tx"
                               << "PC F- I x";
    QTest::newRow("short_code") << "L\tx"
                                << "PC F- I x";
    QTest::newRow("empty_code") << "\tx"
                                << "PC F- I x";
    QTest::newRow("no_tab_all_body") << "plain"
                                     << "PC F- I plain";
    QTest::newRow("body_star_digit") << "L1\t*5"
                                     << "PL F+ I 5";
    QTest::newRow("body_star_dash") << "R0\t*-"
                                    << "PR F- I  ";
    QTest::newRow("body_keeps_later_tabs") << "M1\ta\tb"
                                           << "PM F+ I a\tb";
    QTest::newRow("code_from_the_test_client") << ScrollCode('M', true) + "\tx"
                                               << "PM F+ I x";
}

void MonitorTextTest::scrollFormat() {
    QFETCH(QString, text);
    QFETCH(QString, sent);
    QCOMPARE(ScrollFormat(text), sent);
}

QTEST_GUILESS_MAIN(MonitorTextTest)
#include "monitor_text_test.moc"
