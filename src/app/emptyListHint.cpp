#include "emptyListHint.h"

#include <QAbstractItemView>
#include <QEvent>

EmptyListHint::EmptyListHint(const QString& text, QAbstractItemView* view)
    : QLabel(text, view->viewport()), view(view) {
  setObjectName(QStringLiteral("EmptyListHint"));
  setAlignment(Qt::AlignCenter);
  setWordWrap(true);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  // Halfway between the list's text and its background, in any colour scheme.
  QPalette faint = palette();
  const QColor ink = view->palette().color(QPalette::Text);
  const QColor base = view->palette().color(QPalette::Base);
  faint.setColor(QPalette::WindowText, QColor((ink.red() + base.red()) / 2, (ink.green() + base.green()) / 2,
                                              (ink.blue() + base.blue()) / 2));
  setPalette(faint);
  // Over the list's Base background the inherited role would be Text.
  setForegroundRole(QPalette::WindowText);
  view->viewport()->installEventFilter(this);
  setGeometry(view->viewport()->rect());
}

// The viewport repaints whenever rows come or go, so its paint is where the hint
// learns whether the list is empty.
bool EmptyListHint::eventFilter(QObject* watched, QEvent* event) {
  if (watched == view->viewport()) {
    if (event->type() == QEvent::Resize) setGeometry(view->viewport()->rect());
    if (event->type() == QEvent::Paint || event->type() == QEvent::Show) {
      const bool empty = !view->model() || view->model()->rowCount(view->rootIndex()) == 0;
      if (empty != isVisible()) setVisible(empty);
    }
  }
  return QLabel::eventFilter(watched, event);
}
