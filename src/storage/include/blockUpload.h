#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "transferEvents.h"

namespace bucketdesk {

// How a file larger than one block goes up in blocks (mkblk, bput, mkfile).
struct BlockUploadOptions {
  // Blocks in flight at once, each on its own connection, all on one request loop.
  int blockJobs = 4;
  // Bytes of one request's body within a block: the first goes with mkblk, the rest
  // with bput; at most the block size.
  std::int64_t chunkSize = std::int64_t{4} << 20;
  // Keep the finished blocks' ctxs for a later run of the same file; off for input that
  // cannot come again (standard input).
  bool keepState = true;
};

// Where the ctxs of a file's finished blocks are kept between runs:
// ${XDG_STATE_HOME:-~/.local/state}/bucketdesk/uploads.
std::string uploadStateFolder();

struct Account;
struct ConnectionOptions;
class RequestLoop;

// Uploads the file filename (larger than one block) as key on loop: its blocks
// options.blocks.blockJobs at once, each on a connection that events.connect makes (those
// past the first as events.connections lets), the ctxs of finished ones kept in a state
// file for a later run, then mkfile and the content hash's check. Progress told to the
// work events is the bytes the service acknowledged over every connection, each counted
// once. done is called once with the answer or the failure, before this returns when
// nothing could begin. The caller owns the upload: it runs while the handle returned is
// held, which must be until done has returned; dropped earlier, its requests end without
// their handlers and done is not called.
std::shared_ptr<void> startBlockUpload(RequestLoop& loop, const Account& account, const ConnectionOptions& options,
                                       const TransferEvents& events, const std::string& filename,
                                       const std::string& key, bool overwrite, bool absent, UploadDone done);

}  // namespace bucketdesk
