// The upload and download jobs every face gives the runner, and the one reading of how
// they ended.

#include <memory>

#include "errors.h"
#include "storageUtils.h"
#include "transfers.h"

namespace bucketdesk {
namespace {

// What a job keeps between its start and its end.
struct JobState {
  bool started = false;
  std::string answer;
  std::int64_t size = 0;
};

// Tells ended how a job ended: which failure is a conflict, a stop, a setting, a failure
// for good. A failure of another kind is raised, leaving the run.
void tellEnd(const JobState& state, std::exception_ptr failure, const TransferEnded& ended) {
  TransferEnd end;
  end.started = state.started;
  if (!failure) {
    end.answer = state.answer;
    end.size = state.size;
    return ended(end);
  }
  end.failure = failure;
  // Told inside each catch, so that error refers to the failure while ended runs.
  auto tell = [&](TransferOutcome outcome, const StorageError& error) {
    end.outcome = outcome;
    end.error = &error;
    end.message = messageWithReason(error);
    ended(end);
  };
  try {
    std::rethrow_exception(failure);
  } catch (const TransferCancelled& error) {
    tell(TransferOutcome::Stopped, error);
  } catch (const KeyExistsError& error) {
    tell(TransferOutcome::Conflict, error);
  } catch (const FileExistsError& error) {
    tell(TransferOutcome::Conflict, error);
  } catch (const SettingsError& error) {
    tell(TransferOutcome::Misconfigured, error);
  } catch (const StorageError& error) {
    tell(TransferOutcome::Failed, error);
  }
}

}  // namespace

TransferJob uploadJob(std::string path, std::string key, std::int64_t size, bool overwrite, TransferEnded ended) {
  auto state = std::make_shared<JobState>();
  TransferJob job;
  job.name = key;
  job.bytes = size;
  job.counted = WorkMode::Write;
  job.start = [state, path = std::move(path), key = std::move(key), overwrite](TStorageClient& client,
                                                                                RequestLoop& loop, TransferDone done) {
    state->started = true;
    client.startUploadAs(loop, path, key, overwrite, false,
                         [state, done = std::move(done)](std::string answer, std::exception_ptr failure) {
                           state->answer = std::move(answer);
                           done(failure);
                         });
  };
  job.finished = [state, ended = std::move(ended)](std::exception_ptr failure) { tellEnd(*state, failure, ended); };
  return job;
}

TransferJob downloadJob(std::string key, std::string folder, std::string relative, DownloadOptions options,
                        std::int64_t size, TransferEnded ended) {
  auto state = std::make_shared<JobState>();
  TransferJob job;
  job.name = key;
  job.bytes = size;
  job.counted = WorkMode::Read;
  job.start = [state, key = std::move(key), folder = std::move(folder), relative = std::move(relative),
               options = std::move(options)](TStorageClient& client, RequestLoop& loop, TransferDone done) {
    state->started = true;
    client.startDownload(loop, key, folder, relative, options,
                         [state, done = std::move(done)](std::int64_t got, std::exception_ptr failure) {
                           state->size = got;
                           done(failure);
                         });
  };
  job.finished = [state, ended = std::move(ended)](std::exception_ptr failure) { tellEnd(*state, failure, ended); };
  return job;
}

}  // namespace bucketdesk
