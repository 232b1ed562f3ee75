/*
 * Keeps each row as offsets into one shared byte buffer, text, and lists what is shown as vectors
 * of row ids, so sorting, filtering and removal move 32-bit ids and leave the records where they
 * are. New rows go through store() into rows and text, then into order; with a filter on, filtered
 * holds the ids of order that match. Changes to the set or order of rows pass through
 * changeRows(), which decides between precise signals and one reset. Ids index rows directly, so a
 * removed row keeps its record until clear(). The running byte totals must be adjusted wherever
 * ids enter or leave order or filtered.
 */
#include "listingModel.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <iterator>
#include <numeric>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <QApplication>
#include <QStyle>

#include <string.h>

#include "Unit1.h"

namespace {

// A key's place in the name order, 8 bytes at a time: the next 8 bytes from depth as one
// big-endian number (zeros past the end), how many bytes were left there (9 when the key
// goes on beyond them), and the row.
struct NameEntry {
  std::uint64_t chunk;
  std::uint32_t rest;
  std::uint32_t row;
  // Big-endian chunks compare as the bytes themselves do. The length settles what zero padding
  // hides: "a" and "a" followed by a zero byte have equal chunks but rest 1 and 2, so the shorter
  // comes first. The row id comes last and keeps equal keys in the order of their ids.
  bool operator<(const NameEntry& other) const {
    if (chunk != other.chunk) return chunk < other.chunk;
    if (rest != other.rest) return rest < other.rest;
    return row < other.row;
  }
};

// Sorts the pairs (key, row) and returns the rows in that order.
template <typename Key>
std::vector<std::uint32_t> rowsInOrder(std::vector<std::pair<Key, std::uint32_t>>& keyed) {
  // Pairs compare by key and then by id, so equal keys come out in id order without a stable sort.
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::uint32_t> result(keyed.size());
  for (std::size_t i = 0; i < keyed.size(); ++i) result[i] = keyed[i].second;
  return result;
}

}  // namespace

// The table is flat: a valid parent is a cell, and cells have no rows below them.
int ListingModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(shownIds().size());
}

int ListingModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 3; }

// The row is not checked against the range; callers pass one below rowCount().
const ListingModel::Row& ListingModel::shown(int row) const { return rows[shownIds()[static_cast<std::size_t>(row)]]; }

std::string_view ListingModel::nameOf(const Row& row) const {
  // A key shorter than the hidden prefix gives an empty name instead of a start beyond its end.
  // The view returned points into text, so it must not be kept while text grows.
  const std::size_t from = std::min<std::size_t>(namesFrom, row.keyLength);
  return std::string_view(text).substr(row.keyAt + from, row.keyLength - from);
}

template <typename Change>
void ListingModel::changeRows(Change&& change) {
  // Without a filter the change emits its own signals. When quiet is already set, an outer call
  // has the reset open, as when upsertRows() calls sort() or append(), and a second reset must not
  // start inside it.
  if (!filtering() || quiet) {
    change();
    return;
  }
  beginResetModel();
  quiet = true;
  change();
  quiet = false;
  // The change touched only order, so filtered is rebuilt from it before the reset ends and the
  // view reads the rows again.
  refilter();
  endResetModel();
}

QVariant ListingModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  const Row& row = shown(index.row());
  // The whole key, whatever prefix the name column hides; setData() compares an edited name with
  // this same value.
  if (role == KeyRole) return QString::fromUtf8(text.data() + row.keyAt, static_cast<qsizetype>(row.keyLength));
  if (role == FolderRole) return isFolder(row);
  if (role == Qt::DecorationRole && index.column() == Name && isFolder(row)) {
    // Loaded at the first folder drawn and kept, since data() is called for every cell painted.
    if (folderIcon.isNull()) folderIcon = QApplication::style()->standardIcon(QStyle::SP_DirIcon);
    return folderIcon;
  }
  if (role == SizeRole) return qint64(isFolder(row) ? 0 : row.size);
  if (role == Qt::ToolTipRole && index.column() == Size && row.sizeLength == 0 && !isFolder(row))
    return readable ? exactSizeText(row.size) : binarySizeText(row.size);
  // A name is edited as the whole key, which a rename replaces.
  if (role == Qt::EditRole && index.column() == Name) return data(index, KeyRole);
  if (role != Qt::DisplayRole) return {};
  // Folders must leave here: their sizeLength is a marker, UINT32_MAX, which the Size case below
  // would take for the length of a text.
  if (isFolder(row) && index.column() != Name) return QString();
  switch (index.column()) {
    case Name: {
      const std::string_view name = nameOf(row);
      return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
    }
    case Size:
      if (row.sizeLength == 0) return readable ? binarySizeText(row.size) : QString::number(row.size);
      // The size's own text lies in text directly after the key, where store() put it.
      return QString::fromUtf8(text.data() + row.keyAt + row.keyLength, static_cast<qsizetype>(row.sizeLength));
    default: return uploadTimeText(row.putTime);
  }
}

QVariant ListingModel::headerData(int section, Qt::Orientation orientation, int role) const {
  static const std::array<QString, 3> captions = {QStringLiteral("文件名"), QStringLiteral("文件大小"),
                                                  QStringLiteral("上传时间")};
  // This range check also guards the two array lookups by section below.
  if (orientation != Qt::Horizontal || section < 0 || section > 2) return {};
  if (role == Qt::InitialSortOrderRole) return int(Qt::AscendingOrder);
  if (role != Qt::DisplayRole) return {};
  if (readable) {
    const char* const titles[] = {QT_TRANSLATE_NOOP("ListingModel", "Name"), QT_TRANSLATE_NOOP("ListingModel", "Size"),
                                  QT_TRANSLATE_NOOP("ListingModel", "Uploaded")};
    // Translated at each call, so the titles follow a translator installed later.
    return QCoreApplication::translate("ListingModel", titles[section]);
  }
  return captions[static_cast<std::size_t>(section)];
}

Qt::ItemFlags ListingModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
  if (dragData) flags |= Qt::ItemIsDragEnabled;
  return index.column() == Name ? flags | Qt::ItemIsEditable : flags;
}

QStringList ListingModel::mimeTypes() const { return {QStringLiteral("text/uri-list")}; }

QMimeData* ListingModel::mimeData(const QModelIndexList& indexes) const {
  if (!dragData) return nullptr;
  // One id a row, in the order shown, whichever cells of it were selected.
  std::vector<int> shownRows;
  for (const QModelIndex& index : indexes)
    if (index.isValid()) shownRows.push_back(index.row());
  // Sorting brings the cells of one row together, which std::unique needs to drop the repeats:
  // cells in rows 5, 2, 5, 2 become rows 2, 5.
  std::sort(shownRows.begin(), shownRows.end());
  shownRows.erase(std::unique(shownRows.begin(), shownRows.end()), shownRows.end());
  std::vector<std::uint32_t> ids;
  for (int row : shownRows) ids.push_back(idAt(row));
  return ids.empty() ? nullptr : dragData(ids);
}

bool ListingModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  // Without an onRename handler an edit is refused, as is one outside the name column.
  if (!index.isValid() || index.column() != Name || role != Qt::EditRole || !onRename) return false;
  const QString name = value.toString();
  // An unchanged name makes no call. The handler gets the id and not the row number, because rows
  // may move before rename() is called.
  if (name != data(index, KeyRole).toString()) onRename(idAt(index.row()), name);
  // False even after the handler was called: the model itself has not changed yet.
  return false;
}

void ListingModel::rename(std::uint32_t id, const std::string& name) {
  Row& row = rows[id];
  // Copied before keyAt and keyLength change, since they locate it; it is written again after the
  // new key because a size text must follow its key.
  const std::string size = row.sizeLength ? text.substr(row.keyAt + row.keyLength, row.sizeLength) : std::string();
  // The new key goes to the end of text, as it may be longer than the old one. The old bytes stay
  // there unused until clear().
  row.keyAt = text.size();
  row.keyLength = static_cast<std::uint32_t>(name.size());
  text += name;
  text += size;
  const int shownRow = rowOf(id);
  // A row that the filter hides has no index to report, so nothing is emitted for it.
  if (shownRow >= 0) emit dataChanged(index(shownRow, Name), index(shownRow, Name));
}

bool ListingModel::removeRows(int row, int count, const QModelIndex& parent) {
  // Written as a subtraction so that a large row plus count cannot overflow. A range that is not
  // wholly within the shown rows is refused and nothing is removed.
  if (parent.isValid() || row < 0 || count <= 0 || row > rowCount() - count) return false;
  beginRemoveRows({}, row, row + count - 1);
  if (filtering()) {
    // The rows go from the filtered ones and from the whole order alike.
    const auto first = filtered.begin() + row;
    // Copied out first, because the erase that follows invalidates the iterators. Sorted below,
    // the copy serves the binary search while order is scanned once.
    std::vector<std::uint32_t> gone(first, first + count);
    filtered.erase(first, first + count);
    std::sort(gone.begin(), gone.end());
    order.erase(std::remove_if(order.begin(), order.end(),
                               [&](std::uint32_t id) { return std::binary_search(gone.begin(), gone.end(), id); }),
                order.end());
    for (std::uint32_t id : gone) {
      // Filtered rows count in both totals, since shownBytes covers all of order and filteredBytes
      // only the matches.
      shownBytes -= rows[id].size;
      filteredBytes -= rows[id].size;
    }
  } else {
    const auto first = order.begin() + row;
    for (auto it = first; it != first + count; ++it) shownBytes -= rows[*it].size;
    order.erase(first, first + count);
  }
  endRemoveRows();
  return true;
}

void ListingModel::removeIds(const std::vector<std::uint32_t>& ids) {
  if (ids.empty()) return;
  // One flag per id, so repeated ids do no harm and each row is tested in constant time. Every id
  // must be below rows.size().
  std::vector<bool> gone(rows.size(), false);
  for (std::uint32_t id : ids) gone[id] = true;
  // Runs of shown rows to remove, found in one pass and removed from the last one on,
  // so that the rows before each run keep their places.
  std::vector<std::pair<int, int>> runs;
  // A reference to the live vector, which removeRows() shrinks; it is read only while the runs are
  // collected.
  const std::vector<std::uint32_t>& shownNow = shownIds();
  for (std::size_t at = 0; at < shownNow.size(); ++at) {
    if (!gone[shownNow[at]]) continue;
    // Each run is a half-open pair. With ids 4, 7, 2, 9, 5 shown and 7, 2, 5 to go, the runs are
    // (1, 3) and (4, 5); removing row 4 first leaves rows 1 and 2 where they were.
    if (!runs.empty() && runs.back().second == static_cast<int>(at)) ++runs.back().second;
    else runs.emplace_back(static_cast<int>(at), static_cast<int>(at) + 1);
  }
  for (auto run = runs.rbegin(); run != runs.rend(); ++run) removeRows(run->first, run->second - run->first);
  // Rows that the filter hides leave the whole order without a signal: they are not shown.
  if (filtering()) {
    // removeRows() has already taken the shown ones out of order, so each size is subtracted only
    // once here.
    order.erase(std::remove_if(order.begin(), order.end(),
                               [&](std::uint32_t id) {
                                 if (!gone[id]) return false;
                                 shownBytes -= rows[id].size;
                                 return true;
                               }),
                order.end());
  }
}

// Both ends of a range are included, and rows past the last shown one are skipped. Ranges that
// overlap give their ids twice.
std::vector<std::uint32_t> ListingModel::idsOf(const std::vector<std::pair<int, int>>& shownRanges) const {
  std::vector<std::uint32_t> ids;
  for (const auto& [first, last] : shownRanges)
    for (int row = first; row <= last && row < rowCount(); ++row) ids.push_back(shownIds()[static_cast<std::size_t>(row)]);
  return ids;
}

std::int64_t ListingModel::sizeOf(const std::vector<std::pair<int, int>>& shownRanges) const {
  // Every shown row (Select All, and what stays of it while a delete's batches go).
  if (shownRanges.size() == 1 && shownRanges.front().first <= 0 && shownRanges.front().second >= rowCount() - 1)
    return totalSize();
  // Several ranges, or a partial one, are added up row by row, ends included.
  std::int64_t bytes = 0;
  for (const auto& [first, last] : shownRanges)
    for (int row = first; row <= last && row < rowCount(); ++row) bytes += shown(row).size;
  return bytes;
}

int ListingModel::folderCount() const {
  const std::vector<std::uint32_t>& ids = shownIds();
  // A binary search, which works because folders precede objects in order and filtering keeps that
  // order.
  return static_cast<int>(std::partition_point(ids.begin(), ids.end(), [this](std::uint32_t id) { return isFolder(rows[id]); }) -
                          ids.begin());
}

std::string ListingModel::keyOf(std::uint32_t id) const {
  const Row& row = rows[id];
  return text.substr(row.keyAt, row.keyLength);
}

int ListingModel::rowOf(std::uint32_t id) const {
  const std::vector<std::uint32_t>& ids = shownIds();
  // A linear search: no map from id to row is kept, since each sort or removal would have to
  // rebuild it.
  auto at = std::find(ids.begin(), ids.end(), id);
  return at == ids.end() ? -1 : static_cast<int>(at - ids.begin());
}

// Ids start again from 0 afterwards, so ids held elsewhere no longer name the same rows. The
// filter text and the hidden prefix stay in force for the rows added next.
void ListingModel::clear() {
  beginResetModel();
  // Swapped out, so that a large listing's memory goes back at once.
  std::vector<Row>().swap(rows);
  std::string().swap(text);
  std::vector<std::uint32_t>().swap(order);
  std::vector<std::uint32_t>().swap(filtered);
  std::string().swap(folded);
  std::vector<std::uint32_t>().swap(foldedEnd);
  sortColumn = -1;
  shownBytes = 0;
  filteredBytes = 0;
  endResetModel();
}

std::uint32_t ListingModel::store(const std::vector<bucketdesk::ListingRow>& added) {
  const auto first = static_cast<std::uint32_t>(rows.size());
  for (const bucketdesk::ListingRow& row : added) {
    // keyAt is the length of text before the key is added, so the row must be built before text
    // grows.
    Row compact{text.size(), static_cast<std::uint32_t>(row.key.size()), 0, 0, row.putTime};
    text += row.key;
    const char* end = row.fsize.data() + row.fsize.size();
    // The whole text must parse. "300" is stored as a number; "1.5" stops at the point with 1
    // read, so size goes back to 0 and the text is kept. An empty text leaves sizeLength at 0 and
    // so counts as the integer 0.
    auto [stop, error] = std::from_chars(row.fsize.data(), end, compact.size);
    // A size that is not a 64-bit integer (a fraction, an exponent, beyond 2^63) keeps its text.
    if (error != std::errc() || stop != end || row.fsize.empty()) {
      compact.size = 0;
      compact.sizeLength = static_cast<std::uint32_t>(row.fsize.size());
      text += row.fsize;
    }
    rows.push_back(compact);
  }
  return first;
}

void ListingModel::append(const std::vector<bucketdesk::ListingRow>& added) {
  if (added.empty()) return;
  changeRows([&] { appendRows(added); });
}

void ListingModel::appendRows(const std::vector<bucketdesk::ListingRow>& added) {
  const int firstRow = static_cast<int>(order.size());
  // Reported at the end of the list even when a sort is active; the move to the sorted places
  // follows as a separate layout change.
  if (!quiet) beginInsertRows({}, firstRow, firstRow + static_cast<int>(added.size()) - 1);
  const std::uint32_t firstId = store(added);
  for (auto id = firstId; id < rows.size(); ++id) {
    order.push_back(id);
    shownBytes += rows[id].size;
  }
  // The insertion is closed before reorder() starts a layout change, because the two kinds of
  // change must not overlap.
  if (!quiet) endInsertRows();
  if (sortColumn < 0) return;
  // The new rows, sorted among themselves, merge into the sorted ones: one pass.
  std::vector<std::uint32_t> fresh(order.begin() + firstRow, order.end());
  fresh = ascendingBy(sortColumn, std::move(fresh));
  if (sortOrder == Qt::DescendingOrder) std::reverse(fresh.begin(), fresh.end());
  std::vector<std::uint32_t> merged;
  merged.reserve(order.size());
  // std::merge needs both parts ordered by before(), which is why fresh was reversed for a
  // descending sort. before() also puts fresh folders above objects.
  std::merge(order.begin(), order.begin() + firstRow, fresh.begin(), fresh.end(), std::back_inserter(merged),
             [this](std::uint32_t a, std::uint32_t b) { return before(a, b); });
  reorder(std::move(merged));
}

void ListingModel::upsert(const std::vector<bucketdesk::ListingRow>& given) {
  changeRows([&] { upsertRows(given); });
}

void ListingModel::upsertRows(const std::vector<bucketdesk::ListingRow>& given) {
  std::vector<bucketdesk::ListingRow> added;
  std::vector<std::pair<std::size_t, const bucketdesk::ListingRow*>> replaced;  // shown row, new contents
  {
    // Views into text, which must not grow while they are used.
    std::unordered_map<std::string_view, std::size_t> shownAt;
    shownAt.reserve(order.size());
    // Positions refer to order, so rows hidden by a filter are found and replaced too.
    for (std::size_t at = 0; at < order.size(); ++at) {
      const Row& row = rows[order[at]];
      shownAt.emplace(std::string_view(text.data() + row.keyAt, row.keyLength), at);
    }
    for (const bucketdesk::ListingRow& row : given) {
      auto found = shownAt.find(row.key);
      // New keys are set aside until the map is gone, since storing them would grow text under its
      // views.
      if (found == shownAt.end()) added.push_back(row);
      else replaced.emplace_back(found->second, &row);
    }
  }
  for (const auto& [at, row] : replaced) {
    // The row keeps its id and place, with the new object's size and time.
    const std::uint32_t spare = store({*row});
    // Taken only after store(), whose push_back may move the records and leave an earlier
    // reference dangling.
    Row& kept = rows[order[at]];
    // Only the difference is added: an object going from 100 to 250 bytes raises the total by 150.
    shownBytes += rows[spare].size - kept.size;
    kept = rows[spare];
    // Drops the temporary record, so the replacement uses up no id. The kept row now points at the
    // new copy of its key in text.
    rows.pop_back();
    // When not quiet there is no filter, so a position in order is also the shown row.
    if (!quiet) emit dataChanged(index(static_cast<int>(at), Size), index(static_cast<int>(at), Time));
  }
  // A changed size or time may move a row in a sort by it.
  if (!replaced.empty() && (sortColumn == Size || sortColumn == Time)) sort(sortColumn, sortOrder);
  // Comes after the sort above, because the merge in appendRows() relies on the present rows being
  // in order.
  append(added);
}

long double ListingModel::sizeValue(const Row& r) const {
  // strtold needs a terminated string, hence the copy; a text such as "1.5e3" compares as 1500.
  return r.sizeLength == 0 ? static_cast<long double>(r.size)
                           : std::strtold(std::string(text, r.keyAt + r.keyLength, r.sizeLength).c_str(), nullptr);
}

bool ListingModel::before(std::uint32_t a, std::uint32_t b) const {
  // Folders stay above the objects whichever way the sort runs.
  if (isFolder(rows[a]) != isFolder(rows[b])) return isFolder(rows[a]);
  // Swapping the arguments reverses ties as well, matching the std::reverse in sort(): with equal
  // sizes, id 8 comes before id 3 in a descending sort.
  if (sortOrder == Qt::DescendingOrder) std::swap(a, b);
  const Row& x = rows[a];
  const Row& y = rows[b];
  switch (sortColumn) {
    case Name: {
      // Compares as unsigned bytes, the same order as the chunks in ascendingBy(), so merged rows
      // land where a full sort would put them.
      const int c = std::string_view(text.data() + x.keyAt, x.keyLength)
                        .compare(std::string_view(text.data() + y.keyAt, y.keyLength));
      if (c != 0) return c < 0;
      break;
    }
    case Size: {
      const long double p = sizeValue(x), q = sizeValue(y);
      if (p != q) return p < q;
      break;
    }
    default:
      if (x.putTime != y.putTime) return x.putTime < y.putTime;
      break;
  }
  return a < b;
}

std::vector<std::uint32_t> ListingModel::ascendingBy(int column, std::vector<std::uint32_t> ids) const {
  // Ties keep the order of their ids.
  std::sort(ids.begin(), ids.end());
  const auto count = static_cast<std::uint32_t>(ids.size());
  if (column == Size || column == Time) {
    // A single size kept as text moves the whole column to the long double comparison below, since
    // all keys must share one type.
    const bool exact = std::all_of(ids.begin(), ids.end(), [this](std::uint32_t id) { return rows[id].sizeLength == 0; });
    if (column == Time || exact) {
      std::vector<std::pair<std::int64_t, std::uint32_t>> keyed(count);
      for (std::uint32_t i = 0; i < count; ++i)
        keyed[i] = {column == Time ? rows[ids[i]].putTime : rows[ids[i]].size, ids[i]};
      return rowsInOrder(keyed);
    }
    // Sizes written as fractions or beyond 64 bits: compared as long double, exact for every 64-bit integer.
    std::vector<std::pair<long double, std::uint32_t>> keyed(count);
    for (std::uint32_t i = 0; i < count; ++i) keyed[i] = {sizeValue(rows[ids[i]]), ids[i]};
    return rowsInOrder(keyed);
  }

  // Names: sorted 8 bytes at a time, each run of equal leading bytes again by the next
  // 8, so that a key's bytes are read about once instead of at every comparison.
  std::vector<NameEntry> entries(count);
  auto load = [this](NameEntry& entry, std::size_t depth) {
    const Row& r = rows[entry.row];
    const std::size_t left = r.keyLength > depth ? r.keyLength - depth : 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data() + r.keyAt + depth);
    std::uint64_t chunk = 0;
    // Bytes past the key's end become zeros and are not read from text, where the next key may
    // begin.
    for (std::size_t i = 0; i < 8; ++i) chunk = chunk << 8 | (i < left ? bytes[i] : 0u);
    entry.chunk = chunk;
    // Capped at 9, so all keys that go on compare equal here and are separated in the next pass.
    entry.rest = static_cast<std::uint32_t>(std::min<std::size_t>(left, 9));
  };
  for (std::uint32_t i = 0; i < count; ++i) {
    entries[i].row = ids[i];
    load(entries[i], 0);
  }
  struct Range {
    std::size_t begin, end, depth;
  };
  // A stack of ranges instead of recursion, so long shared prefixes do not deepen the call stack.
  std::vector<Range> pending = {{0, count, 0}};
  while (!pending.empty()) {
    const Range range = pending.back();
    pending.pop_back();
    // Depth 0 was loaded above; deeper ranges replace their chunks with the next 8 bytes.
    // "photos/2024/a" and "photos/2024/b" share "photos/2" with rest 9, and at depth 8 "024/a" and
    // "024/b" decide.
    if (range.depth > 0)
      for (std::size_t i = range.begin; i < range.end; ++i) load(entries[i], range.depth);
    std::sort(entries.begin() + static_cast<std::ptrdiff_t>(range.begin),
              entries.begin() + static_cast<std::ptrdiff_t>(range.end));
    // Walks over runs of equal chunk and rest. Runs with rest of 8 or less are identical keys
    // already in id order, so they are finished.
    for (std::size_t i = range.begin; i < range.end;) {
      std::size_t j = i + 1;
      while (j < range.end && entries[j].chunk == entries[i].chunk && entries[j].rest == entries[i].rest) ++j;
      // Keys that go on past these 8 equal bytes are told apart by the bytes after them.
      if (entries[i].rest == 9 && j - i > 1) pending.push_back({i, j, range.depth + 8});
      i = j;
    }
  }
  std::vector<std::uint32_t> result(count);
  for (std::uint32_t i = 0; i < count; ++i) result[i] = entries[i].row;
  return result;
}

void ListingModel::setReadable(bool on) {
  readable = on;
  emit headerDataChanged(Qt::Horizontal, 0, Time);
  if (!order.empty()) emit dataChanged(index(0, Size), index(rowCount() - 1, Size));
}

void ListingModel::sort(int column, Qt::SortOrder direction) {
  // A column outside the table leaves the present order and sort state untouched.
  if (column < Name || column > Time) return;
  changeRows([&] {
    // Sorts all of order, hidden rows included, so that lifting the filter shows a sorted list.
    std::vector<std::uint32_t> sorted = ascendingBy(column, order);
    if (direction == Qt::DescendingOrder) std::reverse(sorted.begin(), sorted.end());
    // Folders stay above the objects, in the column's order among themselves.
    std::stable_partition(sorted.begin(), sorted.end(), [this](std::uint32_t id) { return isFolder(rows[id]); });
    // Remembered for appendRows(), which merges later rows by the same column and direction.
    sortColumn = column;
    sortOrder = direction;
    reorder(std::move(sorted));
  });
}

void ListingModel::appendFolders(const std::vector<std::string>& prefixes) {
  if (prefixes.empty()) return;
  changeRows([&] {
    // The folders shown stand first; the new ones follow them.
    const auto at = static_cast<std::size_t>(
        std::find_if(order.begin(), order.end(), [this](std::uint32_t id) { return !isFolder(rows[id]); }) -
        order.begin());
    const auto count = static_cast<int>(prefixes.size());
    // With 2 folders and 5 objects shown, 3 new folders are reported as rows 2 to 4.
    if (!quiet) beginInsertRows({}, static_cast<int>(at), static_cast<int>(at) + count - 1);
    std::vector<std::uint32_t> ids;
    for (const std::string& prefix : prefixes) {
      ids.push_back(static_cast<std::uint32_t>(rows.size()));
      // Size 0 keeps folders out of the byte totals, so shownBytes needs no update here.
      rows.push_back({text.size(), static_cast<std::uint32_t>(prefix.size()), kFolder, 0, 0});
      text += prefix;
    }
    order.insert(order.begin() + static_cast<std::ptrdiff_t>(at), ids.begin(), ids.end());
    if (!quiet) endInsertRows();
    // Runs after the insertion is closed, and moves the new folders to their sorted places among
    // the others.
    if (sortColumn >= 0) sort(sortColumn, sortOrder);
  });
}

void ListingModel::setNamesFrom(std::size_t bytes) {
  if (bytes == namesFrom) return;
  beginResetModel();
  namesFrom = bytes;
  // The folded text was made from the names as shown before, so it is dropped; foldNames() makes
  // it again when a filter next needs it.
  folded.clear();
  foldedEnd.clear();
  if (filtering()) refilter();
  endResetModel();
}

void ListingModel::foldNames() {
  // Continues from the first id not yet folded. Removed rows are folded too, which keeps foldedEnd
  // indexed by id: "A.txt" and "Bc" give "a.txtbc" with ends 5 and 7.
  for (std::size_t id = foldedEnd.size(); id < rows.size(); ++id) {
    const std::string_view name = nameOf(rows[id]);
    const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
      // Gives the same result as Unicode folding for ASCII letters, without a conversion to
      // QString and back.
      for (char c : name) folded += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    } else {
      folded += QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())).toCaseFolded().toStdString();
    }
    foldedEnd.push_back(static_cast<std::uint32_t>(folded.size()));
  }
}

bool ListingModel::matches(std::uint32_t id) const {
  // foldNames() must have covered id. A name starts where the previous id's ends, and the search
  // stays within its span, so a match cannot run from one name into the next.
  const std::size_t begin = id == 0 ? 0 : foldedEnd[id - 1];
  const std::size_t length = foldedEnd[id] - begin;
  return length >= static_cast<std::size_t>(needle.size()) &&
         ::memmem(folded.data() + begin, length, needle.constData(), static_cast<std::size_t>(needle.size()));
}

// Emits nothing itself; callers wrap it in a reset. Walking order keeps the matches in the sorted
// order.
void ListingModel::refilter() {
  foldNames();
  filtered.clear();
  filteredBytes = 0;
  for (std::uint32_t id : order) {
    if (!matches(id)) continue;
    filtered.push_back(id);
    filteredBytes += rows[id].size;
  }
}

void ListingModel::setFilter(const QString& filterText) {
  const QByteArray wanted = filterText.toCaseFolded().toUtf8();
  // Compared after folding, so changing only the case of the text causes no reset.
  if (wanted == needle) return;
  // Rows that hold the longer text are among those that held the shorter one.
  const bool narrowing = filtering() && wanted.contains(needle);
  beginResetModel();
  needle = wanted;
  if (narrowing) {
    foldNames();
    filtered.erase(std::remove_if(filtered.begin(), filtered.end(), [this](std::uint32_t id) { return !matches(id); }),
                   filtered.end());
    filteredBytes = 0;
    for (std::uint32_t id : filtered) filteredBytes += rows[id].size;
  } else if (filtering()) {
    refilter();
  } else {
    // The memory goes back at once, but folded is kept, so the next filter need not fold the same
    // names again.
    std::vector<std::uint32_t>().swap(filtered);
    filteredBytes = 0;
  }
  endResetModel();
}

void ListingModel::reorder(std::vector<std::uint32_t> sorted) {
  // Within a reset the view drops its indexes, so there are none to move.
  if (quiet) {
    order = std::move(sorted);
    return;
  }
  // Emitted before the persistent indexes are read, because views may create some in response to
  // it.
  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  // Indexes that the view keeps (current, selected) follow their rows.
  const QModelIndexList kept = persistentIndexList();
  if (!kept.isEmpty()) {
    // Maps each id to its new row. If order 0, 1, 2 becomes 2, 0, 1, an index on row 0 finds id 0
    // there and moves to row 1. This needs the old order, so order is replaced only afterwards.
    std::vector<std::uint32_t> newRow(rows.size());
    for (std::uint32_t i = 0; i < sorted.size(); ++i) newRow[sorted[i]] = i;
    QModelIndexList moved;
    for (const QModelIndex& index : kept)
      moved << createIndex(static_cast<int>(newRow[order[static_cast<std::size_t>(index.row())]]), index.column());
    changePersistentIndexList(kept, moved);
  }
  order = std::move(sorted);
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}
