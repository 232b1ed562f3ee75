#pragma once

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

#include "pathChooser.h"

// A message box as it was when it came up.
struct ShownBox {
  QString text;
  QString caption;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QStringList buttons;
  QPointer<QWidget> parent;
  int width = 0;       // of the box as shown
  int titleWidth = 0;  // of its caption's text in a title bar's font
};

// While alive, closes every modal message box that comes up by clicking its first
// button, after recording it and running the hook (which sees the box while it is up).
class ModalBoxCloser : public QObject {
 public:
  using Hook = std::function<void(QMessageBox& box)>;
  explicit ModalBoxCloser(Hook hook = {});

  QList<ShownBox> boxes;
  QStringList texts() const;

 private:
  void closeActiveBox();
  Hook hook;
  QTimer timer;
};

// Whether the box is wide enough for a title bar to show its caption whole beside the
// bar's icon and buttons (100 pixels at least).
inline bool showsItsTitle(const ShownBox& box) { return box.width >= box.titleWidth + 100; }

// Answers a window's file and folder questions (TForm1::choosePaths) with the paths
// given, one list per question in turn, and keeps the questions; a question past the
// last list is cancelled.
struct PathAnswers {
  explicit PathAnswers(QList<QStringList> answers = {}) : answers(std::move(answers)) {}
  PathChooser chooser() {
    return [this](const PathQuestion& question) {
      asked << question;
      return answers.isEmpty() ? QStringList() : answers.takeFirst();
    };
  }

  QList<QStringList> answers;
  QList<PathQuestion> asked;
};
