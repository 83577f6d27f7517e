// The worker's key-field discovery for the open file and its check of every record read.
#include "engine/field_check.h"
#include "engine/my_thread.h"
#include "platform/cp1251.h"

namespace engine {

using plat::operator""_cp;

void MyThread::FindKeyFields() {
  if (!BTI->Opened) return;
  BuildKeyFields(BTI->StatBuffer, settings_, KeyFields, KeyFieldCount);
  for (const std::string& line : KeyFieldReport(KeyFields, KeyFieldCount, settings_.SayStru))
    PostLine(line);
}

std::span<const uint8_t> MyThread::RecordBytes() const {
  return {BTI->RecBuf.data(), BTI->RecBuf.size()};
}

void MyThread::CheckRecordFields() {
  if (!CheckRecords) return;
  const FieldCheckContext context{settings_, regional_};
  for (std::size_t j = 0; j < KeyFieldCount && j < kKeyFieldCapacity; ++j) {
    if (KeyFields.Check[j] != 1) continue;
    if (CheckField(RecordBytes(), KeyFields.Offset[j], KeyFields.Length[j],
                   KeyFields.TypeName[j].view(), context, Line))
      continue;
    ++job_.LogicalErrors;  // 16-bit: wraps from 65535 to 0
    FileError = true;
    PostLine(std::string("! Ошибка логической проверки записи #"_cp) + std::to_string(BTI->RecNo) +
             ". " + Line);
  }
}

}  // namespace engine
