// The 8-bit texts the monitor exchanges with the server and the printers.
//
// Commands and answers are single bytes per character in the ANSI code page the printers and the
// server were built for, Windows-1252 (Latin-1 with printable characters in 0x80..0x9F). Its five
// unassigned bytes stand for the control characters of the same value, so every byte survives a
// decode and encode. A character the code page lacks is sent as "?".
//
// Ticket texts of generation-2 printers are in the printers' own character set instead: code page
// 437, the IBM PC set in their character generator (the OEM code page of the systems the printers
// were made for), where for example "é" is 0x82 rather than 0xE9. AnsiToOem and OemToAnsi convert
// a text between the two as the Windows functions of those names do, so that an OEM text can travel
// inside a command like any other text.
#pragma once

#include <QByteArray>
#include <QString>

QByteArray WireEncode(const QString& text);
QString WireDecode(const QByteArray& bytes);

QByteArray OemEncode(const QString& text);
QString OemDecode(const QByteArray& bytes);

// The text whose wire bytes are the OEM bytes of `text`, and back.
QString AnsiToOem(const QString& text);
QString OemToAnsi(const QString& text);
