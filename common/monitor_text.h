// Text routines of the monitor that the test client uses too: the fields of a printer's answer,
// the Mk generation in a version text, the "DOZ" test, and the texts the main displays are sent.
#pragma once

#include <QChar>
#include <QString>
#include <QStringList>

// The fields of a printer's answer: after the first "Y", the "Y" and the character after it are
// skipped and the rest is split at single blanks (two blanks in a row make an empty field). Field
// n is element n - 1. No "Y": no fields.
QStringList AnswerFields(const QString& answer);
// Field n (1-based) as a decimal integer (optional sign, digits only); `fallback` when the field
// is missing or not such a number.
int AnswerFieldInt(const QStringList& fields, int number, int fallback);
// Field n, or an empty text when it is missing.
QString AnswerFieldText(const QStringList& fields, int number);

// The printer generation in a version text ("TP 85.06 Z81" is an Mk3): 2, 3 or 4, or 0 when the
// version does not name one. From the first "Z" on, the first digit 1..9 that another digit
// follows decides: 7 is Mk2, 8 is Mk3, `mk4Digit` is Mk4 (tested after 7 and 8).
int MkGeneration(const QString& version, QChar mk4Digit);

// "DOZ" firmware makes its Z report with "PRODZ".
bool IsDozVersion(const QString& version);

// Display models of the printer table.
constexpr int DISPLAY_NUMERIC = 0; // "3+2": nine characters, three digits, two blanks, two digits
constexpr int DISPLAY_MATRIX = 1;  // "Standard" scrolling matrix display

// A text for a display of the model: numbers for the numeric display as "iii  dd" (the first "."
// read as the locale's decimal separator), "*d" and "*-" as a lone digit or blank, an empty text as
// the model's filler. Other models than 0 and 1 get an empty text, except for "*d" and "*-".
QString DisplayFormat(const QString& text, int model);
// The filler shown before a flashed text: DisplayFormat of an empty text.
QString FillerText(int model);

// A text for a matrix display addressed with a negative number: a two-character code, a TAB and
// the body. Code letter C (centre), L (left), M (scroll) or R (right), then 0 (steady) or 1
// (flashing); anything else becomes C and 0. Gives "P<letter> F<-|+> I <body>".
QString ScrollFormat(const QString& text);
// The code of ScrollFormat for an alignment letter and the flashing switch ("M1").
QString ScrollCode(QChar alignment, bool flashing);
