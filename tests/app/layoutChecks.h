#pragma once

#include <QApplication>
#include <QHeaderView>
#include <QProgressBar>
#include <QPushButton>
#include <QRect>
#include <QStringList>
#include <QTableView>
#include <QTest>

#include "Unit1.h"

// The checks that the window's two buttons, bar and table hold in both faces: their
// places, the window's caption, frame and font, the texts, and the tab order.

// The buttons at their place, the bar at bar, the table at list with its columns.
inline void checkButtonsBarAndTable(const TForm1& form, const QRect& bar, const QRect& list) {
  QCOMPARE(form.Button2->geometry(), QRect(8, 8, 108, 25));
  QCOMPARE(form.Button1->geometry(), QRect(136, 8, 113, 25));
  QCOMPARE(form.ProgressBar1->geometry(), bar);
  QCOMPARE(form.ListView1->geometry(), list);
  QCOMPARE(form.ListView1->columnWidth(1), 80);
  QCOMPARE(form.ListView1->columnWidth(2), 150);
  QCOMPARE(form.ListView1->columnWidth(0), form.ListView1->viewport()->width() - 230);
}

// The window's caption, frame, font and background, and the controls' fixed texts.
inline void checkWindowAndTexts(const TForm1& form) {
  QCOMPARE(form.windowTitle(), QStringLiteral("Form1"));
  const Qt::WindowFlags flags = form.windowFlags();
  QVERIFY(flags.testFlag(Qt::Window));
  QVERIFY(flags.testFlag(Qt::WindowSystemMenuHint));
  QVERIFY(flags.testFlag(Qt::WindowMinimizeButtonHint));
  QVERIFY(flags.testFlag(Qt::WindowMaximizeButtonHint));
  QVERIFY(!flags.testFlag(Qt::MSWindowsFixedSizeDialogHint));
  QCOMPARE(form.minimumSize(), QSize(0, 0));
  QCOMPARE(form.font().family(), QStringLiteral("Tahoma"));
  QCOMPARE(form.font().pointSize(), 8);
  QCOMPARE(form.backgroundRole(), QPalette::Button);
  QCOMPARE(form.Button2->text(), QStringLiteral("文件上传"));
  QCOMPARE(form.Button1->text(), QStringLiteral("获取文件列表"));
  QCOMPARE(form.ProgressBar1->minimum(), 0);
  QCOMPARE(form.ProgressBar1->value(), form.ProgressBar1->minimum());
  const QAbstractItemModel* model = form.ListView1->model();
  QCOMPARE(model->rowCount(), 0);
  QStringList captions;
  for (int column = 0; column < model->columnCount(); ++column)
    captions << model->headerData(column, Qt::Horizontal).toString();
  QCOMPARE(captions, QStringList({"文件名", "文件大小", "上传时间"}));
  QVERIFY(!form.ListView1->horizontalHeader()->isHidden());
  QVERIFY(form.ListView1->verticalHeader()->isHidden());
  QVERIFY(!form.ListView1->showGrid());
  QVERIFY(!form.ListView1->isSortingEnabled());
  QVERIFY(!form.ListView1->horizontalHeader()->isSortIndicatorShown());
  QCOMPARE(form.ListView1->selectionBehavior(), QAbstractItemView::SelectRows);
  QCOMPARE(form.ListView1->editTriggers(), QAbstractItemView::NoEditTriggers);
}

// The widgets that Tab visits from Button2, four presses long; the bar takes no focus.
inline QStringList tabOrderFromButton2(TForm1& form) {
  QStringList order;
  if (form.ProgressBar1->focusPolicy() != Qt::NoFocus) order << QStringLiteral("ProgressBar1 takes focus");
  form.activateWindow();
  if (!QTest::qWaitForWindowActive(&form)) return {QStringLiteral("the window did not become active")};
  form.Button2->setFocus();
  for (int i = 0; i < 4; ++i) {
    order << QApplication::focusWidget()->objectName();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  return order;
}
