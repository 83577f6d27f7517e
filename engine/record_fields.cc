// The worker's key-field discovery for the open file and its check of every record read.
#include "engine/field_check.h"
#include "engine/my_thread.h"
#include "engine/parallel_run.h"
#include "platform/cp1251.h"

namespace engine {

using plat::operator""_cp;

void MyThread::FindKeyFields() {
  if (!BTI->Opened) return;
  BuildKeyFields(BTI->StatBuffer, settings_, KeyFields, KeyFieldCount);
  checked_fields_.clear();
  const std::size_t record_size = RecordBytes().size();
  for (std::size_t j = 0; j < KeyFieldCount && j < kKeyFieldCapacity; ++j) {
    if (KeyFields.Check[j] != 1) continue;
    CheckedField field;
    field.offset = KeyFields.Offset[j];
    field.length = KeyFields.Length[j];
    field.rule = FieldRuleOf(KeyFields.TypeName[j].view());
    field.bytes = static_cast<uint16_t>(field_rules::FieldBytes(field.rule, field.length));
    if (field.bytes == 0) continue;  // passes whatever it holds
    field.inside = field.offset <= record_size && field.bytes <= record_size - field.offset;
    field.entry = static_cast<uint16_t>(j);
    checked_fields_.push_back(field);
  }
  for (const std::string& line : KeyFieldReport(KeyFields, KeyFieldCount, settings_.SayStru))
    PostLine(line);
}

std::span<const uint8_t> MyThread::RecordBytes() const {
  return {BTI->RecBuf.data(), BTI->RecBuf.size()};
}

void MyThread::CheckRecordFields() {
  if (!CheckRecords) return;
  const FieldCheckContext context{settings_, regional_};
  const std::span<const uint8_t> record = RecordBytes();
  for (std::size_t i = 0; i < checked_fields_.size(); ++i) {
    const CheckedField& field = checked_fields_[i];
    // The inline rule decides; CheckField, which repeats it, only words the finding.
    if (field.inside && field_rules::FieldInsidePasses(record.subspan(field.offset, field.bytes),
                                                       field.rule, settings_))
      continue;
    if (CheckField(record, field.offset, field.length, field.rule,
                   KeyFields.TypeName[field.entry].view(), context, Line))
      continue;
    if (piece_ != nullptr) {
      // In a piece of a pass: kept, and told by the pass's worker with the record's number.
      piece_->finding_bytes += sizeof(PieceFinding) + Line.size();
      piece_->findings.push_back(PieceFinding{piece_records_, static_cast<uint16_t>(i), Line});
      continue;
    }
    TellLogicalError(field, BTI->RecNo);
  }
}

void MyThread::TellLogicalError(const CheckedField& field, int32_t record_no) {
  ++job_.LogicalErrors;
  FileError = true;
  // Two statements: clang 14 crashes compiling this concatenation as one initialiser.
  std::string line = std::string("! Ошибка логической проверки записи #"_cp);
  line += std::to_string(record_no) + ". " + Line;
  ReportLogicalError(field, line, record_no);
  PostLine(line);
}

}  // namespace engine
