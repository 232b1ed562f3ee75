/*
 * Turns a PathQuestion into the matching Qt file dialog and returns the chosen paths as a list,
 * empty when the user cancels.
 */
#include "pathChooser.h"

#include <QFileDialog>

QStringList askWithFileDialog(const PathQuestion& question) {
  switch (question.kind) {
    case PathKind::Files:
      return QFileDialog::getOpenFileNames(question.parent, question.caption, question.folder, question.filter);
    case PathKind::File: {
      // Qt returns an empty string on cancel; wrapped as it is, it would become a list holding one
      // empty path.
      const QString path = QFileDialog::getOpenFileName(question.parent, question.caption, question.folder,
                                                        question.filter);
      return path.isEmpty() ? QStringList() : QStringList(path);
    }
    case PathKind::Folder: {
      const QString path = QFileDialog::getExistingDirectory(question.parent, question.caption, question.folder);
      return path.isEmpty() ? QStringList() : QStringList(path);
    }
  }
  return {};
}
