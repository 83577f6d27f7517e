// The commands of the protocol's popup menu: "Сохранить как ..." and "Оставить только
// ошибки". Both run on the window thread, also while a run goes on.
#include <QFile>
#include <QFileDialog>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/output_guard.h"
#include "engine/protocol_file.h"
#include "engine/protocol_filter.h"
#include "ui/form1.h"
#include "ui/view_text.h"

void TForm1::N1Click() {
  // The dialog's own loop keeps serving the worker while it is open.
  if (SaveDialog1->exec() != QDialog::Accepted) return;
  const QStringList chosen = SaveDialog1->selectedFiles();
  if (chosen.isEmpty()) return;
  const QString path = chosen.first();
  // The lines present now, as the view holds them.
  const std::vector<std::string> lines = MResult->Lines();

  // Never over a data file, the checked directory or a listed file, as the command line's
  // --save: the list and the directory are those of the latest run or listing.
  const std::string os_path = QFile::encodeName(path).toStdString();
  if (engine::WritesOverDataFile(os_path, ui::EditToCp1251(EdPath->text()), *Job)) {
    ShowError(QStringLiteral("Cannot create file %1").arg(path),
              QStringLiteral("Это файл данных Btrieve или проверяемый каталог: протокол "
                             "поверх него не записывается."));
    return;
  }
  try {
    engine::SaveProtocol(os_path, lines);
  } catch (const std::runtime_error& e) {
    // The engine tells a file it could not create from a write that failed on the way.
    const bool not_created = std::string_view(e.what()).starts_with("cannot create file ");
    ShowError(not_created ? QStringLiteral("Cannot create file %1").arg(path)
                          : QStringLiteral("Stream write error"));
  }
}

void TForm1::N2Click() {
  // No hand-over runs in between: the filter works on the lines present when it starts.
  std::vector<std::string> lines = MResult->Lines();
  engine::KeepOnlyErrors(lines);
  MResult->SetLines(lines);
}
