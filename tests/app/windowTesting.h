#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QByteArray>
#include <QDialogButtonBox>
#include <QFile>
#include <QInputDialog>
#include <QItemSelectionModel>
#include <QStringList>
#include <QTableView>
#include <QLineEdit>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QString>
#include <QTimer>

#include <functional>
#include <string>

#include "Unit1.h"
#include "accountDialog.h"

// Small helpers that the window's tests share.

// Takes every BUCKETDESK_* variable out of the test's environment, so that the window reads
// the settings the test gives it and not the settings of the shell that runs the test.
inline void unsetSettingsVariables() {
  for (const QString& name : QProcessEnvironment::systemEnvironment().keys())
    if (name.startsWith(QStringLiteral("BUCKETDESK_"))) qunsetenv(name.toLocal8Bit());
}

// Whether the window is at rest: no command runs and no batch of transfers in the background
// (the batch's summary closed).
inline bool atRest(const TForm1& form) { return !form.isBusy() && !form.batchesRunning(); }

// UTF-8 text as a QString.
inline QString q(const std::string& text) { return QString::fromStdString(text); }

// An account of bucket "demo" whose listing host is address ("127.0.0.1:PORT").
inline bucketdesk::Settings loopbackSettings(const std::string& address) {
  bucketdesk::Settings settings;
  settings.bucket = "demo";
  settings.accessKey = "AK";
  settings.secretKey = "SK";
  settings.listHost = bucketdesk::Endpoint::parse(address);
  return settings;
}

// The texts of the table's column, top to bottom.
inline QStringList columnTexts(const TForm1& form, int column) {
  QStringList texts;
  const QAbstractItemModel* model = form.ListView1->model();
  for (int row = 0; row < model->rowCount(); ++row) texts << model->index(row, column).data().toString();
  return texts;
}

// Selects the rows whose shown names are given, and no other.
inline void selectNames(TForm1& form, const QStringList& names) {
  form.ListView1->clearSelection();
  const QStringList shown = columnTexts(form, 0);
  for (const QString& name : names)
    form.ListView1->selectionModel()->select(form.ListView1->model()->index(int(shown.indexOf(name)), 0),
                                             QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

// Runs answer on the next modal dialog of type Dialog once it is up, once.
template <typename Dialog>
void whenModal(const std::function<void(Dialog& dialog)>& answer) {
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [=] {
    auto* dialog = dynamic_cast<Dialog*>(QApplication::activeModalWidget());
    if (!dialog || !dialog->isVisible()) return;
    timer->stop();
    timer->deleteLater();
    answer(*dialog);
  });
  timer->start(5);
}

// Answers the next text input dialog with text, once; label and start, when given, get
// the dialog's label and the text it started with.
inline void answerInput(const QString& text, QString* label = nullptr, QString* start = nullptr) {
  whenModal<QInputDialog>([=](QInputDialog& dialog) {
    if (label) *label = dialog.labelText();
    if (start) *start = dialog.textValue();
    dialog.setTextValue(text);
    dialog.accept();
  });
}

// The file's bytes; empty when it cannot be read.
inline QByteArray readFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Opens Account… on form and saves the values of the client.ini at config, with address
// as every host. The boxes that Save shows go to the caller's ModalBoxCloser.
inline void saveAccount(TForm1& form, const QString& config, const QString& address) {
  QTimer::singleShot(50, &form, [&] {
    auto* dialog = dynamic_cast<AccountDialog*>(QApplication::activeModalWidget());
    if (!dialog) return;
    dialog->useSandbox(config);
    for (QLineEdit* host : {dialog->ListHostEdit, dialog->UploadHostEdit, dialog->ManageHostEdit}) host->setText(address);
    dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save)->click();
  });
  form.accountClick();
}
