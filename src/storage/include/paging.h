#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <string>

#include "listing.h"

// A paged listing, page after page, over any way of asking for one page.
namespace bucketdesk {

class RequestLoop;

// What one listing request asks for besides the bucket.
struct ListingQuery {
  std::string marker;  // the previous answer's marker; empty for the first page
  int limit = 0;       // items per page, 1 to 1000; 0 sends none (the service's full page)
  std::string prefix;  // only keys that start with it
  // Keys that hold it after the prefix come as common prefixes, each once: the key up to
  // and including the first delimiter after the prefix. Empty: every key is an item.
  std::string delimiter;
};

// Called with each page of a listing as it arrives, in order; may take the page's contents.
using ListingPageHandler = std::function<void(ListingPage& page)>;

// The largest page the service gives.
constexpr int kListingPageLimit = 1000;

// Ends one page's request: the answer's text, or the failure.
using PageDone = std::function<void(std::string answer, std::exception_ptr failure)>;
// Starts the request for the page that query asks for on loop, ending it with done.
using PageRequest = std::function<void(RequestLoop& loop, const ListingQuery& query, PageDone done)>;

// Lists with request on loop, page after page from the first (query's prefix and
// delimiter, its marker and limit ignored), handing each page to onPage as it arrives,
// until an answer's marker is empty or missing or maxObjects entries (items and common
// prefixes) have come. A page is read whole, but no more than maxObjects in all reach
// onPage; a limit is asked for only when fewer than a full page are still wanted. Raises
// the requests' failures, and StorageError when an answer is no listing or repeats the
// marker it was asked with (so that a faulty service cannot keep it asking forever).
// With readAhead, each next page is asked for before the one before is handed on, so
// that it is on its way while onPage works; everything runs on the calling thread.
void listPages(RequestLoop& loop, const PageRequest& request, const ListingQuery& query, std::size_t maxObjects,
               const ListingPageHandler& onPage, bool readAhead);

}  // namespace bucketdesk
