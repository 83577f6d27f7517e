// The sixteen check settings: how files are read and which field values are tested.
//
// They start from these defaults at every program start and are stored nowhere. The front end
// owns them and keeps them unchanged while a run lasts, so the worker reads them unlocked.
#pragma once

#include <cstdint>
#include <string>

namespace engine {

class FileSalvager;

// Reading orders of ReadOrder.
inline constexpr uint8_t kOrderPhysical = 1;
inline constexpr uint8_t kOrderKey0 = 2;
inline constexpr uint8_t kOrderAllKeys = 3;

struct CheckSettings {
  std::string Owner = "kav31427";  // owner name sent with every open
  bool SayStru = true;             // post one line per key field found
  bool CheckRec = true;            // find the typed key fields and test them in the first pass
  bool CheckDate = true;
  bool CheckTime = true;
  bool CheckFloat = true;
  bool CheckZstring = true;
  bool ZstringTerm = true;  // a ZSTRING without a zero in its first 255 bytes is an error
  bool Zstring131 = true;   // a ZSTRING holding codes 1..31 is an error
  bool CheckString = true;
  bool StringTerm = false;  // a STRING without a zero in its first 255 bytes is an error
  bool String131 = true;    // a STRING holding codes 1..31 is an error
  bool NoScan = false;      // open and report each file, read no records
  bool Allow321297 = true;  // days 32 and above of December 1997 are no error
  bool Reverse = false;     // read from the last record towards the first
  uint8_t ReadOrder = kOrderPhysical;

  // Our addition, set on the command line only (the options dialog does not show it): after
  // the passes, the structure check of each file (deepcheck/).
  bool Deep = false;

  // Our addition, beyond the dialog's settings: each file's salvage after its check
  // (file_salvager.h), owned by the front end; none without --salvage.
  FileSalvager* Salvage = nullptr;
};

}  // namespace engine
