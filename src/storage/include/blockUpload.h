#pragma once

#include <cstdint>
#include <string>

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

}  // namespace bucketdesk
