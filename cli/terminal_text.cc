// TerminalText: the terminal's character set and the conversions.
#include "cli/terminal_text.h"

#include <langinfo.h>

#include <cctype>

#include "platform/cp1251.h"

namespace cli {

TerminalText TerminalText::FromLocale() {
  std::string codeset;
  for (const char* c = nl_langinfo(CODESET); c && *c; ++c)
    if (std::isalnum(static_cast<unsigned char>(*c)))
      codeset.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(*c))));
  return TerminalText(codeset == "CP1251" || codeset == "WINDOWS1251");
}

std::string TerminalText::Out(std::string_view cp1251) const {
  return cp1251_ ? std::string(cp1251) : plat::Cp1251ToUtf8(cp1251);
}

std::string TerminalText::In(std::string_view terminal) const {
  return cp1251_ ? std::string(terminal) : plat::Utf8ToCp1251(terminal);
}

}  // namespace cli
