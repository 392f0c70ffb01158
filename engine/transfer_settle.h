// Settling an attempt once its connections have ended: the sums of the ranges decide the outcome.
#pragma once

#include "engine/digest.h"
#include "engine/internal.h"
#include "engine/transfer.h"
#include "engine/worker.h"

#include <memory>
#include <string>

namespace engine
{

// The hash of an attempt whose file will be checked (the task has an expected digest), seeded with
// the progress kept from earlier and handed to the task for its segments; null when nothing is to be
// checked. A download without ranges starts again from its first byte on every new connection, so
// its bytes are not hashed as they come: the check reads the file back.
[[nodiscard]] std::unique_ptr<InOrderHasher> StartHashing(DownloadEngine::State& engine, DownloadTask& task,
                                                          const std::string& path);

// Sums the ranges into the task's progress and tells how the attempt ended. A task that failed on
// a full disk gives back the space reserved for its unwritten rest of the watched target. A download
// is complete only when its file is still at its path with its size: a target that vanished fails
// the attempt with its cause, and the next attempt starts over. A download complete in every byte is
// then checked against the expected digests (the user's, the server's); one that does not match ends
// in error "校验失败", its file kept as it is for inspection, its record and stored login deleted and
// its path given up, so that nothing resumes it into the same bytes: a resume downloads afresh under
// a new name.
TransferOutcome SettleTransfer(DownloadEngine::State& engine, DownloadTask& task, const TargetWatch& watch,
                               InOrderHasher* hasher);

} // namespace engine
