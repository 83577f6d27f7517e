// Starting and stopping a run as the front end's start and stop buttons do, apart from what
// only a window has (its height and the notebook): a window calls these from its handlers,
// the command line and the tests call them directly.
#pragma once

#include <memory>
#include <string_view>

#include "engine/check_settings.h"
#include "engine/job_state.h"
#include "engine/my_thread.h"
#include "engine/run_view.h"
#include "platform/handover.h"
#include "platform/regional.h"

namespace engine {

// The first line of every protocol.
std::string_view ProtocolHeader();

// The start: resets both error counters, clears the protocol and the error list, posts the
// header and an empty line, sets both gauges to 0, puts the controls into the running state,
// rebuilds the list from path and mask (labels included) and creates the worker, running.
// Call on the front-end thread; the worker's hand-overs then need serving. A view that throws
// from one of these steps ends the start there, before the worker exists: nothing is checked.
// `jobs` above 1 checks that many files at once (parallel_run.h), with the same calls to `view`.
std::unique_ptr<MyThread> StartRun(const CheckSettings& settings, JobState& job,
                                   std::string_view path, std::string_view mask, RunView& view,
                                   plat::Handover& handover, const plat::RegionalFormats& regional,
                                   unsigned jobs = 1);

// The stop: sets the stop request, returns the controls to idle, and releases the worker,
// serving its hand-overs (the rest of its lines and its summary) until its body has ended;
// `worker` is empty afterwards. Nothing happens without a worker.
void StopRun(std::unique_ptr<MyThread>& worker, RunView& view);

}  // namespace engine
