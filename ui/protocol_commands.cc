// The commands of the protocol's popup menu: "Сохранить как ..." and "Оставить только
// ошибки". Both run on the window thread, also while a run goes on.
#include <QFile>
#include <QFileDialog>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/protocol_file.h"
#include "engine/protocol_filter.h"
#include "ui/form1.h"

void TForm1::N1Click() {
  // The dialog's own loop keeps serving the worker while it is open.
  if (SaveDialog1->exec() != QDialog::Accepted) return;
  const QStringList chosen = SaveDialog1->selectedFiles();
  if (chosen.isEmpty()) return;
  const QString path = chosen.first();
  // The lines present now, as the view holds them.
  const std::vector<std::string> lines = MResult->Lines();

  // SAVE GUARD: refuse a path that names a listed data file, the directory or a data file of
  // our engine, once the shared output guard is in the engine; the command line's --save
  // uses the same one.

  try {
    engine::SaveProtocol(QFile::encodeName(path).toStdString(), lines);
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
