// StartRun and StopRun: the start and stop of a run.
#include "engine/check_control.h"

#include "engine/file_list.h"
#include "platform/cp1251.h"

namespace engine {

using plat::operator""_cp;

// Brings the view and the job's counters to a fresh state, builds the file list and hands both to
// a new worker; stopping asks that worker to end and waits for it.
std::string_view ProtocolHeader() {
  return "Результаты проверки битривовских файлов чтением"_cp;
}

std::unique_ptr<MyThread> StartRun(const CheckSettings& settings, JobState& job,
                                   std::string_view path, std::string_view mask, RunView& view,
                                   plat::Handover& handover, const plat::RegionalFormats& regional,
                                   unsigned jobs) {
  job.ReadErrors = 0;
  job.LogicalErrors = 0;
  job.StructureErrors = 0;
  view.ClearProtocol();
  view.ClearErrors();
  view.AppendProtocol(ProtocolHeader());
  view.AppendProtocol("");
  view.SetGaugeProgress(Gauge::kFile, 0);
  view.SetGaugeProgress(Gauge::kAll, 0);
  view.SetRunning(true);
  // The list is filled before the worker is created, so its body starts with the list complete.
  const FileListLabels labels = GetFiles(job, path, mask);
  view.SetFilesText(labels.files);
  view.SetSizeText(labels.size);
  return std::make_unique<MyThread>(
      RunSetup{settings, job, std::string(path), view, handover, regional, jobs, nullptr});
}

void StopRun(std::unique_ptr<MyThread>& worker, RunView& view) {
  if (!worker) return;
  // The stop request must come before the reset, which would otherwise wait for the run to reach
  // its own end.
  worker->Terminate();
  view.SetRunning(false);
  worker.reset();  // waits for the body, serving its hand-overs
}

}  // namespace engine
