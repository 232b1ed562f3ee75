// Dragging the table's rows out to a file manager (see objectDrag.h).

#include "objectDrag.h"

#include <QDateTime>
#include <QDir>
#include <QDrag>
#include <QFileInfo>
#include <QGuiApplication>
#include <QSysInfo>
#include <QStandardPaths>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "folders.h"
#include "listingModel.h"

#if BUCKETDESK_X11
#include <xcb/xcb.h>
#endif

namespace {

const QString kUriList = QStringLiteral("text/uri-list");
const QString kDirectSave = QStringLiteral("XdndDirectSave0");

#if BUCKETDESK_X11
xcb_connection_t* x11Connection() {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 ? x11->connection() : nullptr;
}

template <typename Reply>
using XcbReply = std::unique_ptr<Reply, decltype(&std::free)>;

xcb_atom_t x11Atom(xcb_connection_t* connection, const char* name) {
  const XcbReply<xcb_intern_atom_reply_t> reply(
      xcb_intern_atom_reply(connection,
                            xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                            nullptr),
      &std::free);
  return reply ? reply->atom : XCB_ATOM_NONE;
}

// The window that speaks for this process's running drag: the XdndSelection's owner.
xcb_window_t dragWindow(xcb_connection_t* connection) {
  const XcbReply<xcb_get_selection_owner_reply_t> reply(
      xcb_get_selection_owner_reply(
          connection, xcb_get_selection_owner(connection, x11Atom(connection, "XdndSelection")), nullptr),
      &std::free);
  return reply ? reply->owner : XCB_WINDOW_NONE;
}
#endif

// Whether the drag still waits for its drop: a pointer button is held, as the X server
// knows it (the toolkit's own idea of the buttons does not follow a drag). Only X11 asks
// for the data while the drag is on its way; elsewhere it is asked for at the drop.
bool dragOnItsWay() {
#if BUCKETDESK_X11
  xcb_connection_t* connection = x11Connection();
  if (!connection) return false;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  const XcbReply<xcb_query_pointer_reply_t> pointer(
      xcb_query_pointer_reply(connection, xcb_query_pointer(connection, root), nullptr), &std::free);
  constexpr std::uint16_t kButtons = XCB_KEY_BUT_MASK_BUTTON_1 | XCB_KEY_BUT_MASK_BUTTON_2 | XCB_KEY_BUT_MASK_BUTTON_3;
  return pointer && (pointer->mask & kButtons) != 0;
#else
  return false;
#endif
}

// The first part of path ("photos" of "photos/2024/a.jpg").
QString firstPart(const std::string& path) {
  const QString text = QString::fromStdString(path);
  return text.section(u'/', 0, 0);
}

}  // namespace

ObjectDrag::ObjectDrag(TForm1& form, QList<ShownRow> rows, std::string below)
    : form(&form), rows(std::move(rows)), below(std::move(below)) {
  // Once the drag has started (its loop runs the timer), its window takes the name.
  if (formats().contains(kDirectSave)) QTimer::singleShot(0, this, [this] { offerDirectSave(); });
}

QStringList ObjectDrag::formats() const {
  QStringList offered = {kUriList};
#if BUCKETDESK_X11
  if (QGuiApplication::platformName() == QLatin1String("xcb")) offered.prepend(kDirectSave);
#endif
  return offered;
}

bool ObjectDrag::hasFormat(const QString& mimeType) const { return formats().contains(mimeType); }

QString ObjectDrag::dropFolder() {
  QString cache = qEnvironmentVariable("XDG_CACHE_HOME");
  if (cache.isEmpty()) cache = QDir::homePath() + QStringLiteral("/.cache");
  return cache + QStringLiteral("/bucketdesk/drops");
}

QList<QUrl> ObjectDrag::dropUrls(bool download) const {
  if (staged.isEmpty()) {
    const QString drops = dropFolder();
    QDir().mkpath(drops);
    // A file manager copies a drop after it has taken it: yesterday's are surely copied.
    const QDateTime dayAgo = QDateTime::currentDateTime().addDays(-1);
    for (const QFileInfo& old : QDir(drops).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot))
      if (old.lastModified() < dayAgo) QDir(old.filePath()).removeRecursively();
    QTemporaryDir made(drops + QStringLiteral("/drop-XXXXXX"));
    if (!made.isValid()) return {};
    made.setAutoRemove(false);
    staged = made.path();
  }
  if (download && !downloaded && form && !form->isBusy()) {
    downloaded = true;
    // The file manager waits for the answer: a download that went well says so in the
    // status bar, not in a box to be closed first.
    const bool boxed = form->summaryWhenAllDone;
    form->summaryWhenAllDone = false;
    form->dispatch([this] { form->downloadRows(rows, staged, below); });
    if (form) form->summaryWhenAllDone = boxed;
    if (form) form->waitForLastBatch();
  }
  QList<QUrl> urls;
  std::set<QString> named;
  for (const ShownRow& row : rows) {
    std::string key = row.key.toStdString();
    if (row.folder && key.ends_with('/')) key.pop_back();
    const QString name = firstPart(bucketdesk::pathBelow(key, below));
    if (name.isEmpty() || !named.insert(name).second) continue;
    const QString path = QDir(staged).filePath(name);
    if (!download || QFileInfo::exists(path)) urls << QUrl::fromLocalFile(path);
  }
  return urls;
}

QVariant ObjectDrag::retrieveData(const QString& mimeType, QMetaType type) const {
  if (mimeType == kUriList) {
    const QList<QUrl> urls = dropUrls(!dragOnItsWay());
    if (type.id() == QMetaType::QByteArray) {
      QByteArray list;
      for (const QUrl& url : urls) list += url.toEncoded() + "\r\n";
      return list;
    }
    QVariantList list;
    for (const QUrl& url : urls) list << url;
    return list;
  }
#if BUCKETDESK_X11
  if (mimeType == kDirectSave) {
    // The file manager has put the file's URL in the window's property: "S" when the
    // download is on its way there, "E" when it is not (the window says why).
    xcb_connection_t* connection = x11Connection();
    if (!connection) return QByteArray("E");
    const xcb_atom_t property = x11Atom(connection, "XdndDirectSave0");
    const XcbReply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(connection,
                               xcb_get_property(connection, 0, dragWindow(connection), property,
                                                XCB_GET_PROPERTY_TYPE_ANY, 0, 16384),
                               nullptr),
        &std::free);
    if (!reply || reply->format != 8) return QByteArray("E");
    const QByteArray target(static_cast<const char*>(xcb_get_property_value(reply.get())),
                            xcb_get_property_value_length(reply.get()));
    return QByteArray(saveInto(QUrl::fromEncoded(target.trimmed())) ? "S" : "E");
  }
#endif
  return QMimeData::retrieveData(mimeType, type);
}

bool ObjectDrag::saveInto(const QUrl& target) const {
  // A file: URL of this computer: no host, or its own name.
  if (!form || !target.isLocalFile() ||
      !(target.host().isEmpty() || target.host() == QLatin1String("localhost") ||
        target.host().compare(QSysInfo::machineHostName(), Qt::CaseInsensitive) == 0))
    return false;
  QUrl local = target;
  local.setHost(QString());
  const QString folder = QFileInfo(local.toLocalFile()).absolutePath();
  if (!QFileInfo(folder).isDir()) return false;
  if (form->isBusy()) {
    emit form->commandState(TForm1::tr("The drop was not downloaded: a command is running."));
    return false;
  }
  // After the file manager has its answer, so that it is not kept waiting.
  QMetaObject::invokeMethod(
      form, [form = form, rows = rows, folder, below = below] {
        if (form && !form->isBusy()) form->dispatch([&] { form->downloadRows(rows, folder, below); });
      },
      Qt::QueuedConnection);
  return true;
}

void ObjectDrag::offerDirectSave() const {
#if BUCKETDESK_X11
  // Only while a drag of the table carries this data; its window is then the selection's owner.
  bool dragging = false;
  if (form)
    for (const QDrag* drag : form->ListView1->findChildren<QDrag*>()) dragging = dragging || drag->mimeData() == this;
  xcb_connection_t* connection = x11Connection();
  if (!dragging || !connection || rows.isEmpty()) return;
  const xcb_window_t window = dragWindow(connection);
  if (window == XCB_WINDOW_NONE) return;
  std::string key = rows.front().key.toStdString();
  if (key.ends_with('/')) key.pop_back();
  const QByteArray name = QString::fromStdString(key).section(u'/', -1).toUtf8();
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, x11Atom(connection, "XdndDirectSave0"),
                      x11Atom(connection, "text/plain"), 8, static_cast<std::uint32_t>(name.size()), name.constData());
  xcb_flush(connection);
#endif
}

void TForm1::createDragSource() {
  ListView1->setDragEnabled(true);
  ListView1->setDragDropMode(QAbstractItemView::DragOnly);
  ListView1->setDefaultDropAction(Qt::CopyAction);
  listingModel->dragData = [this](const std::vector<std::uint32_t>& ids) -> QMimeData* {
    if (busy) return nullptr;
    return new ObjectDrag(*this, shownRows(ids), folderView() ? folder : std::string());
  };
}
