#pragma once

#include <memory>
#include <optional>
#include <string>

#include "account.h"
#include "transferEvents.h"

namespace bucketdesk {

class RequestLoop;

// One multipart form upload to the upload host: "token", then "key" when the object is
// named, then "file".
struct FormUpload {
  // The local file; with content, only the file part's name.
  std::string filename;
  // The object's key; none: the service names the object (the upload button's form,
  // whose file name is what follows the last "/" or "\").
  std::optional<std::string> key;
  // Bytes held in memory instead of the file's.
  std::shared_ptr<const std::string> content;
  // The key may be replaced (the token's scope is "BUCKET:KEY").
  bool overwrite = false;
  // The caller knows the key did not exist: a mismatch deletes the object also when
  // overwrite is set.
  bool absent = false;
};

// Posts the form with token on events.connection, redirects followed, the file's bytes
// told to the work events; done gets the service's answer. A named upload's answer is
// verified as startVerifyUpload() does.
void startFormUpload(RequestLoop& loop, const Account& account, const ConnectionOptions& options,
                     const TransferEvents& events, const std::string& token, const FormUpload& what, UploadDone done);

// The named upload of what.key: the key checked, its own token (whose answer states the
// content hash), transient failures tried again; an insert-only upload onto a key that
// holds other content ends with KeyExistsError, and one that a retry finds already made
// with the same content is done.
void startNamedUpload(RequestLoop& loop, const Account& account, const ConnectionOptions& options,
                      const TransferEvents& events, const FormUpload& what, UploadDone done);

// The token of a named upload of key, whose answer states the content hash.
std::string namedUploadToken(const Account& account, const std::string& key, bool overwrite);

// Ends with ContentMismatchError when a named upload's answer states a hash other than
// localHash, after deleting key (on events.connection) when the upload created it.
void startVerifyUpload(RequestLoop& loop, const Account& account, const ConnectionOptions& options,
                       const TransferEvents& events, const std::string& answer, const std::string& localHash,
                       const std::string& key, bool created, std::function<void(std::exception_ptr failure)> done);

}  // namespace bucketdesk
