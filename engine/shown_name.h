// Names of files as the protocol lines show them.
//
// A name comes from the file system and may hold any byte but '/' and the zero. Its control
// bytes (0x00..0x1F, 0x7F) are written as \xNN: a line feed in a name would otherwise end the
// line and start one of the name's own choosing, which a reader or a script takes for a
// finding, in the protocol, the error list, the summary and the saved files of every front
// end. Only the text shown changes; the file is still opened by its own name.
#pragma once

#include <string>
#include <string_view>

namespace engine {

std::string ShownName(std::string_view name);

// The control bytes of ShownName.
bool IsControlByte(unsigned char b);

// `text` with every byte for which `as_hex` holds written as \xNN.
std::string HexEscaped(std::string_view text, bool (*as_hex)(unsigned char));

}  // namespace engine
