#pragma once

#include <QLabel>

class QAbstractItemView;

// A faint line of text across an item view's empty area, shown while its model has no
// rows, whatever model the view holds at the time. It takes no mouse input, so drops
// and clicks reach the view and the window behind it.
class EmptyListHint : public QLabel {
 public:
  EmptyListHint(const QString& text, QAbstractItemView* view);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QAbstractItemView* view;
};
