#pragma once

#include <QList>
#include <QMimeData>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <string>

#include "Unit1.h"

// Rows of the table dragged out to a file manager. Nothing is downloaded until the file
// manager takes them, and then through the window's usual download (downloadRows):
// - "XdndDirectSave0" (the X11 direct save, offered on X11 only): the file manager names
//   the folder of the drop and the rows are downloaded there once the drop has returned,
//   their progress in the status bar;
// - "text/uri-list": asked for after the drop, the rows are downloaded into a folder of
//   the drag's own under the user's cache (dropFolder()), and the list names what they
//   became there, for the file manager to copy. Asked for while the drag is still on its
//   way (some file managers look before the drop), it names the same paths and downloads
//   nothing.
// The window itself takes no drop of these.
class ObjectDrag : public QMimeData {
  Q_OBJECT

 public:
  // below: the folder shown, whose part of the keys is left out as Download… does.
  ObjectDrag(TForm1& form, QList<ShownRow> rows, std::string below);

  QStringList formats() const override;
  bool hasFormat(const QString& mimeType) const override;
  // Downloads the rows into the folder that holds target (a file: URL, as the direct save
  // gives it) once the caller has returned; false when target is not a local path in a
  // folder, or a command runs.
  bool saveInto(const QUrl& target) const;
  // Where drops are downloaded for text/uri-list: $XDG_CACHE_HOME/bucketdesk/drops, one
  // folder a drag; those of earlier days are removed as a new one is made.
  static QString dropFolder();
  // The folder this drag's rows are downloaded into for text/uri-list; "" until made.
  QString stagingFolder() const { return staged; }

 protected:
  QVariant retrieveData(const QString& mimeType, QMetaType type) const override;

 private:
  // The drop's paths: one for each row's first part below the folder shown, in the drag's
  // own folder; downloaded first when download is set, and then only those that exist.
  QList<QUrl> dropUrls(bool download) const;
  // Names the direct save's file on the drag's window (the first row's name).
  void offerDirectSave() const;
  QPointer<TForm1> form;
  QList<ShownRow> rows;
  std::string below;
  mutable QString staged;
  mutable bool downloaded = false;
};
