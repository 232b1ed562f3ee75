#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <string>

// Small helpers that the window's tests share.

// UTF-8 text as a QString.
inline QString q(const std::string& text) { return QString::fromStdString(text); }

// The file's bytes; empty when it cannot be read.
inline QByteArray readFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
