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
