#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

// What the window asks the user to choose.
enum class PathKind {
  Files,   // one or more existing files
  File,    // one existing file
  Folder,  // an existing folder
};

// One question: its dialog's caption, the folder it opens in and, for files, its filter
// ("client.ini (client.ini);;All files (*)"; empty for every file).
struct PathQuestion {
  PathKind kind = PathKind::Files;
  QWidget* parent = nullptr;
  QString caption;
  QString folder;
  QString filter;
};

// Answers a question with the paths chosen; none when the user cancelled. The window's
// choices all go through one of these, so that a test can answer them itself.
using PathChooser = std::function<QStringList(const PathQuestion& question)>;

// Asks with Qt's file dialogs, modal over the question's parent.
QStringList askWithFileDialog(const PathQuestion& question);
