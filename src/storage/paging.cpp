#include "paging.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "errors.h"
#include "requestLoop.h"

namespace bucketdesk {
namespace {

// Reads page.answer, asked for with query, into page.listing: the whole page, however
// many items it holds, but no more than wanted (the rest of maxObjects). Raises
// StorageError when the answer is no listing or repeats the marker it was asked with,
// which would ask for the same page again.
void readPage(ListingPage& page, const ListingQuery& query, std::size_t wanted) {
  page.listing = parseListing(page.answer, wanted);
  if (!page.listing.marker.empty() && page.listing.marker == query.marker)
    throw StorageError("the service repeated its marker");
}

// The limit to ask for when wanted more objects are wanted: none (the service's full
// page) unless that is fewer than a page.
int pageLimit(std::size_t wanted) {
  return wanted < static_cast<std::size_t>(kListingPageLimit) ? static_cast<int>(wanted) : 0;
}

// The query for the page after the one asked for with query whose answer has marker
// and held items entries (items and common prefixes); nothing when the listing ends there.
std::optional<ListingQuery> nextQuery(ListingQuery query, const std::string& marker, std::size_t items,
                                      std::size_t& listed, std::size_t maxObjects) {
  listed += std::min(items, maxObjects - listed);
  if (marker.empty() || listed >= maxObjects) return std::nullopt;
  query.marker = marker;
  query.limit = pageLimit(maxObjects - listed);
  return query;
}

// An answer asked for with query, with the quick look at it that found the next marker.
struct FetchedPage {
  ListingPage page;
  ListingQuery query;
  std::optional<ListingOutline> outline;
};


// The answer to the page that query asks for, the loop run until it came.
std::string awaitPage(RequestLoop& loop, const PageRequest& request, const ListingQuery& query) {
  return awaitOutcome<std::string>(loop, [&](RequestLoop& on, PageDone done) { request(on, query, std::move(done)); });
}

}  // namespace

void listPages(RequestLoop& loop, const PageRequest& request, const ListingQuery& base, std::size_t maxObjects,
               const ListingPageHandler& onPage, bool readAhead) {
  if (maxObjects == 0) return;
  ListingQuery first;
  first.prefix = base.prefix;
  first.delimiter = base.delimiter;
  first.limit = pageLimit(maxObjects);
  std::size_t listed = 0;
  if (!readAhead) {
    for (std::optional<ListingQuery> query = first; query;) {
      ListingPage page;
      page.answer = awaitPage(loop, request, *query);
      readPage(page, *query, maxObjects - listed);
      const std::string marker = page.listing.marker;
      const std::size_t items = page.listing.entries();
      onPage(page);
      query = nextQuery(*query, marker, items, listed, maxObjects);
    }
    return;
  }

  // Each answer's next marker is found with a quick look at it, and the next page is
  // asked for before this one is read in full and handed on, on the loop's one thread:
  // the request goes out and the service answers while onPage works. A failure, of a
  // request or of onPage, leaves the loop with the request in flight dropped.
  std::size_t handed = 0;  // objects handed to onPage so far; listed counts those asked for
  auto hand = [&](FetchedPage& fetched) {
    readPage(fetched.page, fetched.query, maxObjects - handed);
    if (!fetched.outline || fetched.outline->marker != fetched.page.listing.marker ||
        fetched.outline->items < fetched.page.listing.items() ||
        fetched.outline->commonPrefixes < fetched.page.listing.commonPrefixes.size() + fetched.page.listing.skippedPrefixes)
      throw StorageError("The listing answer's marker cannot be told apart from its items");
    handed += fetched.page.listing.entries();
    onPage(fetched.page);
  };
  std::function<void(const ListingQuery&)> ask = [&](const ListingQuery& query) {
    request(loop, query, [&, query](std::string answer, std::exception_ptr failure) {
      if (failure) std::rethrow_exception(failure);
      auto fetched = std::make_shared<FetchedPage>(FetchedPage{{}, query, outlineListing(answer)});
      fetched->page.answer = std::move(answer);
      // An answer that is no listing, or repeats its marker, ends here; hand() says why.
      const std::optional<ListingOutline>& outline = fetched->outline;
      if (outline && outline->marker != query.marker)
        if (std::optional<ListingQuery> next = nextQuery(query, outline->marker, outline->entries(), listed, maxObjects))
          ask(*next);
      loop.after(std::chrono::milliseconds(0), [&hand, fetched] { hand(*fetched); });
    });
  };
  ask(first);
  loop.run();
}

}  // namespace bucketdesk
