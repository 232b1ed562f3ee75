/*
 * Builds one icon from PNG resources in two sizes.
 */
#include "appIcon.h"

QIcon applicationIcon() {
  QIcon icon;
  for (int size : {48, 256}) icon.addFile(QStringLiteral(":/icons/%1.png").arg(size), QSize(size, size));
  return icon;
}
