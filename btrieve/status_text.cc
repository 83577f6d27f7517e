// The status tables, the message lookup, the error type of the access layer and the one-line
// error text of a status.
#include "btrieve/status_text.h"

#include <algorithm>

#include "platform/cp1251.h"

namespace btr {

using plat::operator""_cp;

// Turns a Btrieve status number into text for people: a symbolic name, a Russian message, a
// one-line error text and the message of EBtrieveException. Both tables are indexed by the status
// itself, so an entry added or removed in the middle shifts the meaning of those after it.
// BtrMessageText is the shared lookup; StatusErrorText puts the number before its result, and
// ExceptionMessage adds the symbolic name and the file's name without its directory.
// TBtrieve::CheckStatus reaches the exception text by throwing, while TMyBTI::ErrorText asks for
// the one-line text of the stored status. The tables are compile-time constants, so the lookups
// change no shared state.
constexpr std::array<std::string_view, 134> BtrStatusNames = {
    "BTR_SUCCESS",                   // 0
    "BTR_INVALID_OPERATION",         // 1
    "BTR_IOERROR",                   // 2
    "BTR_FILE_NOT_OPEN",             // 3
    "BTR_KEYNOTFOUND",               // 4
    "BTR_DUPLICATEKEY",              // 5
    "BTR_BADKEYNO",                  // 6
    "BTR_DIFFERENT_KEY",             // 7
    "BTR_INVALID_POSITION",          // 8
    "BTR_ENDOFFILE",                 // 9
    "BTR_MOD_KEY_ERR",               // 10
    "BTR_INVALID_FILE_NAME",         // 11
    "BTR_FILE_NOT_FOUND",            // 12
    "BTR_EXTENDED_FILE_ERROR",       // 13
    "BTR_PRE_IMAGE_OPEN_ERROR",      // 14
    "BTR_PRE_IMAGE_IO_ERROR",        // 15
    "BTR_EXPANSION_ERROR",           // 16
    "BTR_CLOSE_ERROR",               // 17
    "BTR_DISK_FULL",                 // 18
    "BTR_UNRECOVERABLE_ERROR",       // 19
    "BTR_RECORD_MGR_INACTIVE",       // 20
    "BTR_KEY_BUF_SHORT",             // 21
    "BTR_WRONGBUFFERSIZE",           // 22
    "BTR_POSITION_BLOCK_LENGTH",     // 23
    "BTR_PAGE_SIZE_ERROR",           // 24
    "BTR_CREATE_IO_ERROR",           // 25
    "BTR_NUMBER_OF_KEYS",            // 26
    "BTR_INVALID_KEY_POSITION",      // 27
    "BTR_INVALID_RECORD_LENGTH",     // 28
    "BTR_INVALID_KEY_LENGTH",        // 29
    "BTR_NOT_A_BTRIEVE_FILE",        // 30
    "BTR_FILE_ALREADY_EXTENDED",     // 31
    "BTR_EXTEND_IO_ERROR",           // 32
    "",                              // 33
    "BTR_INVALID_EXTENSION_NAME",    // 34
    "BTR_DIRECTORY_ERROR",           // 35
    "BTR_TRANSACTION_ERROR",         // 36
    "BTR_TRANSACTION_IS_ACTIVE",     // 37
    "BTR_TRANSACTION_CTL_IO_ERR",    // 38
    "BTR_END_ABORT_TRANS_ERROR",     // 39
    "BTR_TRANSACTION_MAX_FILES",     // 40
    "BTR_OPERATION_NOT_ALLOWED",     // 41
    "BTR_INCOMPL_ACCEL_ACCESS",      // 42
    "BTR_INVALID_RECORD_ADDRESS",    // 43
    "BTR_NULL_KEY_PATH",             // 44
    "BTR_INCONSISTENT_KEY_FLAGS",    // 45
    "BTR_ACCESS_DENIED",             // 46
    "BTR_MAX_OPEN_FILES",            // 47
    "BTR_INVALID_ALT_SEQ_DEF",       // 48
    "BTR_KEY_TYPE_ERROR",            // 49
    "BTR_OWNER_ALREADY_SET",         // 50
    "BTR_INVALID_OWNER",             // 51
    "BTR_WRITING_CACHE",             // 52
    "BTR_INVALID_INTERFACE",         // 53
    "BTR_VARIABLE_PAGE_ERROR",       // 54
    "BTR_AUTOINCREMENT_ERROR",       // 55
    "BTR_INCOMPLETE_INDEX",          // 56
    "BTR_EXPANDED_MEMORY_ERROR",     // 57
    "BTR_COMPRESS_BUF_TOO_SHORT",    // 58
    "BTR_FILE_ALREADY_EXISTS",       // 59
    "BTR_REJECT_COUNT_REACHED",      // 60
    "BTR_WORKSPACE_TOO_SMALL",       // 61
    "BTR_INCORRECT_DESCRIPTOR",      // 62
    "BTR_DATABUFF_ERR_EXT_INSERT",   // 63
    "BTR_FILTER_LIMIT_REACHED",      // 64
    "BTR_INCORRECT_FIELD_OFFSET",    // 65
    "BTR_MAXIMUM_NO_DATABASES",      // 66
    "BTR_CANNOT_OPEN_SQL_DICT",      // 67
    "BTR_CANNOT_PERFORM_RI_DELETE",  // 68
    "BTR_DELETE_ON_DAMAGED_FILE",    // 69
    "",                              // 70
    "BTR_RI_DEFINITION_VIOLATION",   // 71
    "BTR_CANT_OPEN_RI_REFD_FILE",    // 72
    "BTR_RI_REF_OUT_OF_SYNC",        // 73
    "BTR_BTRIEVE_ABORTED_TRANS",     // 74
    "",                              // 75
    "BTR_RI_FILE_CONFLICT",          // 76
    "BTR_APP_WAIT_ERROR",            // 77
    "BTR_DEADLOCK",                  // 78
    "BTR_PROGRAMMING_ERROR",         // 79
    "BTR_CONFLICT",                  // 80
    "BTR_LOCK_ERROR",                // 81
    "BTR_LOST_POSITION",             // 82
    "BTR_READ_OUTSIDE_TRANS",        // 83
    "BTR_RECORD_IN_USE",             // 84
    "BTR_FILE_IN_USE",               // 85
    "BTR_FILE_TABLE_FULL",           // 86
    "BTR_HANDLE_TABLE_FULL",         // 87
    "BTR_INCOMPATIBLE_OPEN_MODE",    // 88
    "",                              // 89
    "",                              // 90
    "BTR_SERVER_ERROR",              // 91
    "BTR_TRANSACTION_TABLE_FULL",    // 92
    "BTR_INCOMPATIBLE_LOCK_TYPE",    // 93
    "BTR_PERMISSION_ERROR",          // 94
    "BTR_SESSION_NOT_VALID",         // 95
    "BTR_NETWARE_ERROR",             // 96
    "BTR_DATA_BUFFER_TOO_SMALL",     // 97
    "BTR_INTERNAL_TRANS_ERROR",      // 98
    "BTR_CANT_ACCESS_NET_RUNTIME",   // 99
    "BTR_NO_CACHE_BUFFERS",          // 100
    "BTR_NO_SYSTEM_MEMORY",          // 101
    "BTR_NO_STACK_SPACE",            // 102
    "BTR_CHUNK_OFFSET_TOO_BIG",      // 103
    "BTR_BAD_LOCALE",                // 104
    "BTR_CANT_CREATE_WITH_VATS",     // 105
    "BTR_CHUNK_CANT_GET_NEXT",       // 106
    "BTR_CHUNK_ON_PRE6_FILE",        // 107
    "",                              // 108
    "BTR_TRANSACTION_TO_COMPLEX",    // 109
    "",                              // 110
    "",                              // 111
    "",                              // 112
    "",                              // 113
    "",                              // 114
    "",                              // 115
    "",                              // 116
    "",                              // 117
    "",                              // 118
    "",                              // 119
    "",                              // 120
    "",                              // 121
    "",                              // 122
    "",                              // 123
    "",                              // 124
    "",                              // 125
    "",                              // 126
    "",                              // 127
    "",                              // 128
    "",                              // 129
    "BTR_NO_SYSTEM_LOCKS",           // 130
    "",                              // 131
    "",                              // 132
    "BTR_DEVELOPERS_KIT",            // 133
};

// The table stops at 100 while BtrStatusNames runs to 133, so statuses 101 to 133 have a name but
// no message of their own. The last entry doubles as the answer for whatever lies beyond the
// table, and must therefore keep the unknown-error text: appending a real message for 101 would
// make that message the answer for 102 and up as well. The array size is written out, so a dropped
// line would still compile and leave an empty view at the end, exactly where the fallback is read.
constexpr std::array<std::string_view, 101> BtrMessages = {
    "Нет ошибки"_cp,                                              // 0
    "Неправильная операция"_cp,                                   // 1
    "Ошибка ввода/вывода"_cp,                                     // 2
    "Файл не открыт"_cp,                                          // 3
    "Значение ключа не найдено"_cp,                               // 4
    "Дубликат значения ключа"_cp,                                 // 5
    "Неверный номер ключа"_cp,                                    // 6
    "Другой номер ключа"_cp,                                      // 7
    "Неверное позиционирование"_cp,                               // 8
    "Конец файла"_cp,                                             // 9
    "Ошибка значения модифицируемого ключа"_cp,                   // 10
    "Неверное имя файла"_cp,                                      // 11
    "Файл не найден"_cp,                                          // 12
    "Ошибка расширенного файла"_cp,                               // 13
    "Ошибка открытия прообраза"_cp,                               // 14
    "Ошибка ввода/вывода прообраза"_cp,                           // 15
    "Ошибка расширения"_cp,                                       // 16
    "Ошибка закрытия"_cp,                                         // 17
    "Диск заполнен"_cp,                                           // 18
    "Неустранимая ошибка"_cp,                                     // 19
    "Админисиратор Записей неактивен"_cp,                         // 20
    "Неизвестная ошибка"_cp,                                      // 21
    "Длина буфера данных"_cp,                                     // 22
    "Длина блока позиции"_cp,                                     // 23
    "Ошибка размера страницы"_cp,                                 // 24
    "Ошибка ввода/вывода при создании"_cp,                        // 25
    "Число ключей"_cp,                                            // 26
    "Неверная позиция ключа"_cp,                                  // 27
    "Неверная длина записи"_cp,                                   // 28
    "Неверная длина ключа"_cp,                                    // 29
    "Не Btrieve-файл"_cp,                                         // 30
    "Файл уже расширен"_cp,                                       // 31
    "Ошибка ввода/вывода при расширении"_cp,                      // 32
    "Неизвестная ошибка"_cp,                                      // 33
    "Неверное имя расширения"_cp,                                 // 34
    "Ошибка директории"_cp,                                       // 35
    "Ошибка транзакции"_cp,                                       // 36
    "Транзакция активна"_cp,                                      // 37
    "Ошибка ввода/вывода файла управления транзакциями"_cp,       // 38
    "Ошибка конца/отмены транзакции"_cp,                          // 39
    "Максимальное число файлов транзакции"_cp,                    // 40
    "Недопустимая операция"_cp,                                   // 41
    "Ускоренный доступ не закончен"_cp,                           // 42
    "Неверный адрес записи"_cp,                                   // 43
    "Путь пустого ключа"_cp,                                      // 44
    "Несуществующие флаги ключа"_cp,                              // 45
    "Неверный доступ к файлу"_cp,                                 // 46
    "Максимум открытых файлов"_cp,                                // 47
    "Неверное определение альтернативной последовательности"_cp,  // 48
    "Ошибка типа ключа"_cp,                                       // 49
    "Владелец уже установлен"_cp,                                 // 50
    "Неверный владелец"_cp,                                       // 51
    "Ошибка записи в кэш-память"_cp,                              // 52
    "Неверный интерфейс"_cp,                                      // 53
    "Ошибка переменной страницы"_cp,                              // 54
    "Ошибка автоинкремента"_cp,                                   // 55
    "Незавершенный индекс"_cp,                                    // 56
    "Неизвестная ошибка"_cp,                                      // 57
    "Буфер сжатия слишком мал"_cp,                                // 58
    "Файл уже существует"_cp,                                     // 59
    "Неизвестная ошибка"_cp,                                      // 60
    "Неизвестная ошибка"_cp,                                      // 61
    "Неизвестная ошибка"_cp,                                      // 62
    "Неизвестная ошибка"_cp,                                      // 63
    "Неизвестная ошибка"_cp,                                      // 64
    "Неизвестная ошибка"_cp,                                      // 65
    "Неизвестная ошибка"_cp,                                      // 66
    "Неизвестная ошибка"_cp,                                      // 67
    "Неизвестная ошибка"_cp,                                      // 68
    "Неизвестная ошибка"_cp,                                      // 69
    "Неизвестная ошибка"_cp,                                      // 70
    "Неизвестная ошибка"_cp,                                      // 71
    "Неизвестная ошибка"_cp,                                      // 72
    "Неизвестная ошибка"_cp,                                      // 73
    "Неизвестная ошибка"_cp,                                      // 74
    "Неизвестная ошибка"_cp,                                      // 75
    "Неизвестная ошибка"_cp,                                      // 76
    "Неизвестная ошибка"_cp,                                      // 77
    "Неизвестная ошибка"_cp,                                      // 78
    "Неизвестная ошибка"_cp,                                      // 79
    "Конфликт"_cp,                                                // 80
    "Ошибка захвата"_cp,                                          // 81
    "Потерянная позиция"_cp,                                      // 82
    "Чтение вне транзакции"_cp,                                   // 83
    "Запись занята"_cp,                                           // 84
    "Файл занят"_cp,                                              // 85
    "Таблица файла заполнена"_cp,                                 // 86
    "Таблица обработчика заполнена"_cp,                           // 87
    "Ошибка несовместимости режимов"_cp,                          // 88
    "Неизвестная ошибка"_cp,                                      // 89
    "Таблица переназначения устройств заполнена"_cp,              // 90
    "Ошибка сервера"_cp,                                          // 91
    "Таблица транзакций заполнена"_cp,                            // 92
    "Несоответствующий тип захвата"_cp,                           // 93
    "Ошибка допуска"_cp,                                          // 94
    "Сеанс больше не достоверен"_cp,                              // 95
    "Ошибка коммуникационной среды"_cp,                           // 96
    "Сообщение для данных слишком мало"_cp,                       // 97
    "Внутренняя ошибка транзакции"_cp,                            // 98
    "Неизвестная ошибка"_cp,                                      // 99
    "Неизвестная ошибка"_cp,                                      // 100
};

namespace {

// Every message fits the short string the texts were written for.
constexpr bool MessagesFit() {
  // The size counted is in bytes, after _cp has converted the literal. The longest message, that
  // of status 48, has 54 characters and passes at one byte each; left in UTF-8 its 51 Cyrillic
  // letters would take two bytes each, 105 with the three spaces, and fail. A message of exactly
  // 60 bytes still passes.
  for (std::string_view m : BtrMessages)
    if (m.size() > 60) return false;
  return true;
}
// Evaluated while compiling, so a message that is too long stops the build and costs nothing at
// run time. This works only as long as BtrMessages and the conversion behind _cp stay constexpr.
static_assert(MessagesFit());

// The statuses that have an entry in BtrStatusNames.
constexpr int32_t kLastNamedStatus = 133;

}  // namespace

// Gives a text for a status with or without an entry of its own, so callers need no range check
// first. The returned view points into the constant table and stays valid for the whole run.
// Status 0 yields the "no error" message here; leaving out the text on success is up to the
// caller, as StatusErrorText does.
std::string_view BtrMessageText(int32_t status) {
  // Taken as 16 bits unsigned, so negative statuses land above 100 with the unknown ones.
  const uint16_t index = static_cast<uint16_t>(status);
  // The clamp keeps the index inside the table. Status 22 reads entry 22; status 133 is cut to 100
  // and gives the unknown-error text; status -1 has become 65535 and is cut to 100 too. The engine
  // call returns int16_t, so its negative values become 32768 to 65535, all past the end. The
  // template argument is spelled out because index and size() differ in type and std::min could
  // not deduce one.
  return BtrMessages[std::min<std::size_t>(index, BtrMessages.size() - 1)];
}

// Builds the number, a space and the message, without symbolic name or file: status 9 gives "Код
// ошибки 9 Конец файла". Digits and the space are ASCII, which the single-byte Cyrillic code page
// shares, so they can be joined to the converted literals as they are.
std::string StatusErrorText(int32_t status) {
  // Success gives an empty string, not the table's text for 0, so a caller can show the result
  // without testing the status. A read that stops at the end of the file gives an empty text too,
  // because TBtrieve::Retrieved sets a tolerated status back to 0.
  if (status == 0) return {};
  std::string text("Код ошибки "_cp);
  text += std::to_string(status);
  text += ' ';
  text += BtrMessageText(status);
  return text;
}

// Returns a view into `path`, not a copy, so the result is valid only while the caller's
// characters are. ExceptionMessage appends it to its own string at once.
std::string_view FileNameWithoutDirectory(std::string_view path) {
  // Windows-style names (d:\base\a.dbt) still reach us next to the Linux ones.
  const std::size_t last = path.find_last_of("/\\:");
  // Whichever separator comes last decides, so mixed forms work: "d:\base/a.dbt" gives "a.dbt",
  // and so does "d:a.dbt", where only the colon separates. A path that ends in a separator, such
  // as DefaultPath, gives an empty view; substr accepts a start equal to the length.
  return last == std::string_view::npos ? path : path.substr(last + 1);
}

namespace {

// Composes three parts divided by carriage returns: the number, the name with the message, and the
// file. Status 12 on d:\base\a.dbt gives "Ошибка Btrieve  12. ", then "BTR_FILE_NOT_FOUND. Файл не
// найден", then "Файл  a.dbt.". Unlike StatusErrorText it has no special case for 0.
std::string ExceptionMessage(int32_t status, std::string_view file_name) {
  std::string text("Ошибка Btrieve  "_cp);
  text += std::to_string(status);
  text += ". \r";
  // Both bounds are needed, as the array's index operator checks nothing and a negative status
  // would turn into a huge index. kLastNamedStatus has to follow the table: it is the size of
  // BtrStatusNames less one, 134 - 1 = 133. Outside the range the name is left out and the message
  // comes right after the number, so status -1 still gives a complete text.
  if (status >= 0 && status <= kLastNamedStatus) {
    text += BtrStatusNames[static_cast<std::size_t>(status)];
    text += ". ";
  }
  // Appended for named and unnamed statuses alike. For status 130 the message is only the
  // unknown-error text, and the name before it, BTR_NO_SYSTEM_LOCKS, is what tells the reader
  // more.
  text += BtrMessageText(status);
  text += "\rФайл  "_cp;
  // Only the last part of the path is shown, so two files of the same name in different
  // directories give the same text.
  text += FileNameWithoutDirectory(file_name);
  text += '.';
  return text;
}

}  // namespace

// The text is built here, once, and std::runtime_error keeps its own copy, so `file_name` need
// only live until the constructor returns. Status keeps the number as passed, for handlers that
// decide by it and not by the text. It can differ from the Status of the TBtrieve that threw:
// CheckOpen raises status 3 without storing it in the object.
EBtrieveException::EBtrieveException(int32_t status, std::string_view file_name)
    : std::runtime_error(ExceptionMessage(status, file_name)), Status(status) {}

}  // namespace btr
