#include "emptyListHint.h"

#include <QAbstractItemView>
#include <QEvent>

EmptyListHint::EmptyListHint(const QString& text, QAbstractItemView* view)
    : QLabel(text, view->viewport()), view(view) {
  setObjectName(QStringLiteral("EmptyListHint"));
  setAlignment(Qt::AlignCenter);
  setWordWrap(true);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  QPalette faint = palette();
  faint.setColor(QPalette::WindowText, faint.color(QPalette::PlaceholderText));
  setPalette(faint);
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
