#pragma once

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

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

class QFileDialog;

// While alive, answers every file dialog that comes up: setup chooses in it (a folder,
// files), then it is accepted. The dialog reads its folder in the background, so an
// early accept can be refused: it chooses again until the dialog closes, and gives up
// (rejecting, so that a test fails rather than hangs) after 500 tries.
class FileDialogChooser : public QObject {
 public:
  using Setup = std::function<void(QFileDialog& dialog)>;
  explicit FileDialogChooser(Setup setup);

 private:
  void answerActiveDialog();
  Setup setup;
  QTimer timer;
  int attempts = 0;
};
