// Text between the system's code page 1251 and the terminal: UTF-8 under a UTF-8 locale (and
// any locale that is not a 1251 one), the bytes unchanged under a 1251 locale.
#pragma once

#include <string>
#include <string_view>

namespace cli {

class TerminalText {
 public:
  // Decides from the character set of the locale in effect (call setlocale first).
  static TerminalText FromLocale();
  explicit TerminalText(bool cp1251) : cp1251_(cp1251) {}

  std::string Out(std::string_view cp1251) const;  // protocol text for the terminal
  std::string In(
      std::string_view terminal) const;  // an argument as the system's text (NameToCp1251)

 private:
  bool cp1251_;
};

// The system's text with its control bytes (0x00..0x1F, 0x7F, and 0x98, which becomes the
// control U+0098 on a UTF-8 terminal) written as \xNN. A record's bytes reach protocol lines
// unchanged; shown on a terminal as they are, they could drive it.
std::string VisibleControls(std::string_view cp1251);

}  // namespace cli
