// TerminalText: the terminal's character set and the conversions.
#include "cli/terminal_text.h"

#include "engine/shown_name.h"
#include "platform/cp1251.h"
#include "platform/os_path.h"
#include "platform/system.h"

namespace cli {

TerminalText TerminalText::FromLocale() {
  return TerminalText(plat::TerminalCharsetIs1251());
}

std::string TerminalText::Out(std::string_view cp1251) const {
  return cp1251_ ? std::string(cp1251) : plat::Cp1251ToUtf8(cp1251);
}

std::string TerminalText::In(std::string_view terminal) const {
  // An argument with characters 1251 lacks keeps its bytes: a directory so named is still
  // found, and a mask matches the names so kept instead of gaining a '?' wildcard.
  return cp1251_ ? std::string(terminal) : plat::NameToCp1251(terminal);
}

std::string VisibleControls(std::string_view cp1251) {
  return engine::HexEscaped(cp1251,
                            [](unsigned char b) { return engine::IsControlByte(b) || b == 0x98; });
}

}  // namespace cli
