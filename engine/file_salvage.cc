// A file's salvage after its check, and its line in the protocol.
#include "engine/file_salvager.h"
#include "engine/my_thread.h"
#include "platform/cp1251.h"

namespace engine {
namespace {

using plat::operator""_cp;

}  // namespace

void MyThread::SalvageFile(const std::string& path) {
  SalvageReport salvaged = settings_.Salvage->Salvage(path);
  if (salvaged.output.empty()) {
    PostLine("Не смог сохранить записи"_cp);
    return;
  }
  PostLine(std::string("Сохранено записей "_cp) + std::to_string(salvaged.records_written) +
           std::string(" из "_cp) + std::to_string(salvaged.records_expected));
  Report.salvage = std::move(salvaged);
}

}  // namespace engine
