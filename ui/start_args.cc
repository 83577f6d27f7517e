// ParseStartArgs and LoadEngine.
#include "ui/start_args.h"

#include "btrieve/vendor_library.h"

namespace ui {

// Sorts the arguments in one pass into options and positionals, then loads the engine they ask
// for. An unknown option or a missing value returns at once, with the path and mask fields
// unfilled; the checks after the loop set the error but still fill them.
StartArgs ParseStartArgs(const QStringList& args) {
  StartArgs start;
  QStringList positional;
  bool options_end = false;
  for (qsizetype i = 0; i < args.size(); ++i) {
    const QString& arg = args[i];
    // An empty argument and a lone "-" count as positional too.
    if (options_end || arg.size() < 2 || !arg.startsWith(QLatin1Char('-'))) {
      positional.push_back(arg);
    } else if (arg == QStringLiteral("--")) {
      options_end = true;
    } else if (arg == QStringLiteral("--help") || arg == QStringLiteral("-h")) {
      start.help = true;
    } else if (arg == QStringLiteral("--engine-library")) {
      if (i + 1 >= args.size()) {
        start.error = QStringLiteral("--engine-library needs a value");
        return start;
      }
      // Taken whatever it looks like: "--engine-library --help" names a library "--help". The
      // increment keeps the loop from parsing the value again.
      start.engine_library = args[++i];
    } else if (arg.startsWith(QStringLiteral("--engine-library="))) {
      start.engine_library = arg.mid(QStringLiteral("--engine-library=").size());
    } else {
      start.error = QStringLiteral("unknown option ") + arg;
      return start;
    }
  }
  // Reached by "--engine-library=" as well as by an empty separate argument.
  if (start.engine_library && start.engine_library->isEmpty())
    start.error = QStringLiteral("--engine-library needs a value");
  if (positional.size() > 2) start.error = QStringLiteral("at most DIRECTORY and MASK");
  if (positional.size() >= 1) start.texts.path = positional[0];
  if (positional.size() >= 2) start.texts.mask = positional[1];
  return start;
}

std::unique_ptr<btr::Engine> LoadEngine(const StartArgs& args) {
  // Tests only that the option was given; an empty value goes on to the constructor, so look at
  // the error first.
  if (!args.engine_library) return nullptr;
  // The name as the file system takes it: the bytes the terminal gave.
  return std::make_unique<btr::VendorLibraryEngine>(
      args.engine_library->toLocal8Bit().toStdString());
}

}  // namespace ui
