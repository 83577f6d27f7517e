// The command line of btrcheck-gui: [--engine-library PATH] [DIRECTORY [MASK]], and the engine
// it asks for.
#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include "btrieve/engine_api.h"
#include "ui/form1.h"

namespace ui {

struct StartArgs {
  bool help = false;
  QString error;  // a command line that cannot be run: the usage goes to standard error
  std::optional<QString> engine_library;  // --engine-library: the vendor's client library
  TForm1::StartTexts texts;               // the path and mask fields at the start
};

// Parses the arguments after the program's name. "--" ends the options.
StartArgs ParseStartArgs(const QStringList& args);

// The vendor's library of `args` loaded, or null when none was asked for (our own engine then
// answers). Throws std::runtime_error naming the library when it cannot be loaded.
std::unique_ptr<btr::Engine> LoadEngine(const StartArgs& args);

inline constexpr const char* kUsage =
    "usage: btrcheck-gui [--engine-library PATH] [DIRECTORY [MASK]]\n"
    "Opens the window that checks Btrieve data files by reading all of their records.\n"
    "DIRECTORY and MASK (default *.dbt) fill the path and mask fields at the start.\n"
    "\n"
    "  --engine-library PATH  send the engine calls to the vendor's client library PATH\n"
    "  --help                 show this text\n";

}  // namespace ui
