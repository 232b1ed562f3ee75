/*
 * A short repeating timer polls for the active modal message box, and since it also fires inside a
 * box's own event loop, boxes that block their caller still get answered.
 */
#include "modalBoxes.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFontMetrics>

ModalBoxCloser::ModalBoxCloser(Hook hook) : hook(std::move(hook)) {
  connect(&timer, &QTimer::timeout, this, &ModalBoxCloser::closeActiveBox);
  timer.start(5);
}

QStringList ModalBoxCloser::texts() const {
  QStringList result;
  for (const ShownBox& box : boxes) result << box.text;
  return result;
}

void ModalBoxCloser::closeActiveBox() {
  auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
  if (!box || !box->isVisible()) return;
  ShownBox shown{box->text(), box->windowTitle(), box->icon(), {}, box->parentWidget(), box->width(),
                 QFontMetrics(QApplication::font("QMdiSubWindowTitleBar")).horizontalAdvance(box->windowTitle())};
  for (QAbstractButton* button : box->buttons()) shown.buttons << button->text();
  boxes << shown;
  if (hook) hook(*box);
  // A hook that clicked a button has already hidden the box, which must not be answered twice.
  if (!box->isVisible()) return;
  // value(0) yields null for a box without buttons.
  if (QAbstractButton* first = box->buttons().value(0))
    first->click();
  else
    box->reject();
}
