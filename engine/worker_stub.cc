// Stand-ins until the real probe and transfer land in probe.cc and transfer.cc; delete this file
// then. The probe fails without a message, so every attempt ends in the worker's default error.
#include "engine/worker.h"

namespace engine
{

bool Probe(DownloadEngine::State& /*engine*/, DownloadTask& /*task*/)
{
    return false;
}

TransferOutcome Transfer(DownloadEngine::State& /*engine*/, DownloadTask& /*task*/)
{
    return TransferOutcome::kFailed;
}

} // namespace engine
